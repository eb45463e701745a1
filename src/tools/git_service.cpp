/*
 * Runs a command in the project folder and reduces each failure to start, finish in time or exit
 * with 0 to an empty optional, which currentBranch() passes on as no branch.
 */
#include "tools/git_service.h"

#include "model/utf8.h"

#include <QProcess>

namespace qm {

namespace {

// A stuck git must not hold a worker thread forever.
constexpr int kGitTimeoutMs = 15000;

} // namespace

GitServiceImpl::GitServiceImpl(QString projectRoot)
    : m_projectRoot(std::move(projectRoot))
{
}

std::optional<QString> GitServiceImpl::run(const QStringList& args) const
{
    QProcess process;
    process.setProgram(QStringLiteral("/usr/bin/env"));
    process.setArguments(args);
    process.setWorkingDirectory(m_projectRoot);
    // A child that asks for input meets end of file at once instead of waiting for an answer.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted())
        return std::nullopt;
    if (!process.waitForFinished(kGitTimeoutMs)) {
        process.kill();
        // Waits for the killed child to end before the QProcess is destroyed.
        process.waitForFinished();
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return decodeUtf8Strict(process.readAllStandardOutput()).value_or(QString());
}

std::optional<QString> GitServiceImpl::currentBranch() const
{
    const std::optional<QString> output =
        run({QStringLiteral("git"), QStringLiteral("rev-parse"), QStringLiteral("--abbrev-ref"), QStringLiteral("HEAD")});
    if (!output)
        return std::nullopt;
    const QString branch = output->trimmed();
    // On a detached head git prints the word HEAD itself. Empty text also covers output that was
    // not valid UTF-8.
    if (branch.isEmpty() || branch.startsWith(QLatin1String("fatal")) || branch == QLatin1String("HEAD"))
        return std::nullopt;
    return branch;
}

} // namespace qm
