#pragma once

#include "tools/head_tail_buffer.h"

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

namespace qm {

class CancellationToken;

// How a command run ended.
struct CommandRun {
    enum class End { exited, timedOut, cancelled };
    End end = End::exited;
    int status = 0; // the exit status, or the number of the signal that ended the command
    HeadTailBuffer out;
    HeadTailBuffer err;
};

// The supervisor that run_command starts: the one beside the application, else the build's.
QString commandSupervisorProgram();

// Runs `program arguments` under the command supervisor in `folder`, standard input empty, the
// application's environment, both output streams read as they come and kept within
// `streamHead` + `streamTail` bytes each. Returns when the program exits: what it left in the
// background is not waited for and keeps running until it ends or this process does. Also
// returns when the deadline passes or the token is cancelled; those two make the supervisor end
// every process the command started. Throws ToolError when the program cannot be started.
CommandRun runSupervised(const QString& program, const QStringList& arguments, const QString& folder,
                         QDeadlineTimer deadline, const CancellationToken& cancel, qsizetype streamHead,
                         qsizetype streamTail);

} // namespace qm
