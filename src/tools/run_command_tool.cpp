/*
 * Runs a command through a shell and reports its exit status with its output. invoke turns the
 * arguments into a folder, a deadline and a shell argument list, leaves the running to
 * runSupervised, and maps the way the run ended to an exception, an error or a formatted text. A
 * timed-out run yields just its message; the output is shown when the shell exited.
 */
#include "tools/run_command_tool.h"

#include "platform/cancellation.h"
#include "tools/command_process.h"
#include "tools/tool_framework.h"

#include <QDeadlineTimer>
#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace qm::RunCommandTool {

namespace {

const char kToolName[] = "run_command";
// Each output stream keeps this much of its start and of its end.
constexpr qsizetype kStreamHeadBytes = 64 * 1024;
constexpr qsizetype kStreamTailBytes = 64 * 1024;

// With out "a" and err "b" the result is "a\nSTDERR:\nb". When only err has text, the heading
// comes first with no line feed before it, and two empty streams give an empty body.
QString body(const QString& out, const QString& err)
{
    if (out.isEmpty() && !err.isEmpty())
        return QStringLiteral("STDERR:\n") + err;
    if (err.isEmpty())
        return out;
    return out + QStringLiteral("\nSTDERR:\n") + err;
}

} // namespace

Input Input::decode(const QByteArray& arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, QLatin1String(kToolName));
    return Input{args.requiredSystemText("command"), args.optionalSystemText("workingDirectory"),
                 args.optionalInteger("timeoutSeconds")};
}

const AnyToolDefinition& definition()
{
    static const AnyToolDefinition def{
        QLatin1String(kToolName),
        QStringLiteral("Run a shell command in the project directory. Requires user approval. Common uses: swift "
                       "build, swift test, npm run, git status. Do not use for destructive operations."),
        RiskLevel::execute,
        makeSchema({{"command", "string", "Shell command to run.", true},
                    {"workingDirectory", "string", "Subdirectory to run in (relative to project root)."},
                    {"timeoutSeconds", "integer", "Max runtime. Default 60."}}),
        &invoke,
    };
    return def;
}

QString shellProgram()
{
    const QFileInfo zsh(QStringLiteral("/bin/zsh"));
    return zsh.isFile() && zsh.isExecutable() ? zsh.filePath() : QStringLiteral("/bin/bash");
}

ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken& cancel)
{
    const Input input = Input::decode(arguments);
    // A missing value means 60 seconds, and a negative one becomes 0.
    const qint64 timeout = std::clamp<qint64>(input.timeoutSeconds.value_or(60), 0, kMaxTimeoutSeconds);
    const QString folder =
        input.workingDirectory ? resolveToolPath(*input.workingDirectory, context.projectRoot) : context.projectRoot;
    if (auto gone = refuseIfProjectFolderGone(folder, context.projectRoot))
        return *gone;

    // Checked before the start, so a call that is already cancelled runs no command.
    if (cancel.isCancelled())
        throw CancelledError();
    // A deadline beyond what QDeadlineTimer holds never expires.
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    // The bound keeps timeout * 1000 within qint64; 60 seconds become 60000 ms.
    if (timeout < std::numeric_limits<qint64>::max() / 1000)
        deadline.setRemainingTime(timeout * 1000);
    const CommandRun run = runSupervised(shellProgram(), {QStringLiteral("-c"), input.command}, folder, deadline,
                                         cancel, kStreamHeadBytes, kStreamTailBytes);
    switch (run.end) {
    case CommandRun::End::cancelled:
        throw CancelledError();
    case CommandRun::End::timedOut:
        return errorResult(QStringLiteral("Command timed out after %1s.").arg(timeout));
    case CommandRun::End::exited:
        break;
    }
    // The command goes in last, because a later arg() would also replace a marker such as "%1"
    // inside the command's own text. The output is joined with + for the same reason.
    const QString header = QStringLiteral("Exit %1 \u2014 `%2`\n").arg(run.status).arg(input.command);
    // A nonzero status sets the result's flag, but the header and output are returned all the
    // same.
    return ToolResult{QString(), run.status != 0, header + body(run.out.text(), run.err.text())};
}

} // namespace qm::RunCommandTool
