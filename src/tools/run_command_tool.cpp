#include "tools/run_command_tool.h"

#include "model/utf8.h"
#include "platform/cancellation.h"
#include "tools/tool_framework.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <limits>
#include <unistd.h>

namespace qm::RunCommandTool {

namespace {

const char kToolName[] = "run_command";
constexpr int kPollMs = 50;
constexpr int kTermGraceMs = 500;

// Ends the command's whole process group: a polite signal, a short grace, then a forced one.
void endProcessGroup(QProcess& process, qint64 groupId)
{
    if (groupId > 0)
        ::kill(pid_t(-groupId), SIGTERM);
    process.waitForFinished(kTermGraceMs);
    if (groupId > 0)
        ::kill(pid_t(-groupId), SIGKILL); // children that ignored the first signal
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(-1);
    }
}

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
    return Input{args.requiredString("command"), args.optionalString("workingDirectory"),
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
    const qint64 timeout = std::clamp<qint64>(input.timeoutSeconds.value_or(60), 0, kMaxTimeoutSeconds);
    const QString folder =
        input.workingDirectory ? resolveToolPath(*input.workingDirectory, context.projectRoot) : context.projectRoot;

    if (cancel.isCancelled())
        throw CancelledError();
    QProcess process;
    process.setProgram(shellProgram());
    process.setArguments({QStringLiteral("-c"), input.command});
    process.setWorkingDirectory(folder);
    process.setStandardInputFile(QProcess::nullDevice());
    // Its own session and process group, so a timeout or a stop can end everything it started.
    process.setChildProcessModifier([] { ::setsid(); });
    // A deadline beyond what QDeadlineTimer holds never expires.
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    if (timeout < std::numeric_limits<qint64>::max() / 1000)
        deadline.setRemainingTime(timeout * 1000);
    process.start();
    if (!process.waitForStarted(-1)) {
        throw ToolError(QStringLiteral("Could not run the command in %1: %2")
                            .arg(input.workingDirectory.value_or(context.projectRoot), process.errorString())
                            .toStdString());
    }
    const qint64 groupId = process.processId();

    for (;;) {
        const qint64 remaining = deadline.isForever() ? kPollMs : std::max<qint64>(deadline.remainingTime(), 0);
        if (process.waitForFinished(int(std::min<qint64>(kPollMs, remaining))))
            break;
        if (process.state() == QProcess::NotRunning)
            break;
        if (cancel.isCancelled()) {
            endProcessGroup(process, groupId);
            throw CancelledError();
        }
        if (deadline.hasExpired()) {
            endProcessGroup(process, groupId);
            return errorResult(QStringLiteral("Command timed out after %1s.").arg(timeout));
        }
    }

    const QString out = decodeUtf8Strict(process.readAllStandardOutput()).value_or(QString());
    const QString err = decodeUtf8Strict(process.readAllStandardError()).value_or(QString());
    const int status = process.exitCode(); // the signal number when a signal ended it
    const QString header = QStringLiteral("Exit %1 \u2014 `%2`\n").arg(status).arg(input.command);
    return ToolResult{QString(), status != 0, header + body(out, err)};
}

} // namespace qm::RunCommandTool
