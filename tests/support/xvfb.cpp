/*
 * Starts this executable again under xvfb-run, filtered to the one running test, and turns the
 * child's exit into a verdict. An environment variable marks the child, so it cannot start
 * another.
 */
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace qmtest {
namespace {

constexpr char kUnderXvfb[] = "QM_TEST_UNDER_XVFB";

} // namespace

bool isUnderXvfb()
{
    return qEnvironmentVariableIsSet(kUnderXvfb);
}

std::optional<bool> passesUnderXvfb()
{
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty() || isUnderXvfb())
        return std::nullopt;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kUnderXvfb), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // There is a current test only while gtest runs one, so call this from a test body; the
    // pointer is used unchecked.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString test = QString::fromUtf8(info->test_suite_name()) + u'.' + QString::fromUtf8(info->name());
    // -a picks a free display number, so runs side by side do not clash.
    child.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1600x1000x24"),
                          QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=") + test});
    // Past three minutes the answer is false, a failure, not none.
    if (!child.waitForFinished(180000))
        return false;
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

} // namespace qmtest
