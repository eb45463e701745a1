/*
 * Drives the git executable through QProcess: makeGitRepository() chains three runGit() calls, and
 * a step that fails keeps the later ones from starting.
 */
#include "support/git_repo.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace qmtest {

bool runGit(const QString& folder, const QStringList& args)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GIT_AUTHOR_NAME"), QStringLiteral("Test"));
    env.insert(QStringLiteral("GIT_AUTHOR_EMAIL"), QStringLiteral("test@example.invalid"));
    env.insert(QStringLiteral("GIT_COMMITTER_NAME"), QStringLiteral("Test"));
    env.insert(QStringLiteral("GIT_COMMITTER_EMAIL"), QStringLiteral("test@example.invalid"));
    env.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
    // git reads .gitconfig from HOME, so a setting in the real one, such as commit signing, has no
    // effect here.
    env.insert(QStringLiteral("HOME"), folder);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("git"), args);
    // waitForFinished() is also false when git could not be started, so a missing executable, a
    // run over 30 seconds, a crash and a non-zero status all give false.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool makeGitRepository(const QString& folder, const QString& branch)
{
    return runGit(folder, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), branch})
           && runGit(folder, {QStringLiteral("add"), QStringLiteral("-A")})
           && runGit(folder, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--allow-empty"),
                              QStringLiteral("-m"), QStringLiteral("first")});
}

} // namespace qmtest
