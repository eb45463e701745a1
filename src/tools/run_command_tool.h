#pragma once

#include "model/tool_types.h"

#include <QString>

#include <optional>

namespace qm::RunCommandTool {

// run_command's arguments.
struct Input {
    QString command;
    std::optional<QString> workingDirectory;
    std::optional<qint64> timeoutSeconds;

    // Throws ToolError when the bytes do not decode.
    static Input decode(const QByteArray& arguments);
};

// The largest timeout whose count of nanoseconds fits an unsigned 64-bit value.
inline constexpr qint64 kMaxTimeoutSeconds = 18446744073;

// The tool's definition, made once per process.
const AnyToolDefinition& definition();

// The shell: "/bin/zsh" when it is executable, else "/bin/bash".
QString shellProgram();

// Runs the command with `shell -c` under the command supervisor, in its own session and process
// group, standard input empty. The call ends when the shell exits (a background child it leaves
// is not waited for), when the timeout passes or when cancelled; the last two end every process
// the command started, also ones in sessions of their own. Each output stream keeps its first
// and last 64 KB, with a note of the bytes cut between them; bytes that are not UTF-8 become
// replacement characters. Throws ToolError for bad arguments or a failed start, CancelledError
// when cancelled.
ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken& cancel);

} // namespace qm::RunCommandTool
