// Stands in for the application in run_command's tests: runs one command under the supervisor
// from its main thread and waits for it, so a test can kill this process mid-command.
//
// Usage: qm_command_parent <folder> <command>

#include "platform/cancellation.h"
#include "tools/command_process.h"

#include <QDeadlineTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: qm_command_parent <folder> <command>\n");
        return 2;
    }
    const qm::CancellationToken cancel;
    const qm::CommandRun run = qm::runSupervised(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLocal8Bit(argv[2])},
                                                 QString::fromLocal8Bit(argv[1]), QDeadlineTimer(QDeadlineTimer::Forever),
                                                 cancel, 1024, 1024);
    return run.status;
}
