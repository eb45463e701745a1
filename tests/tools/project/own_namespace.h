#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

namespace qmtest {

inline void skipWithoutNamespace(const QByteArray& output)
{
    GTEST_SKIP() << "no user namespace of our own here: " << output.toStdString();
}

// Runs the current test again as root of a user namespace of its own (with `unshareFlags`
// added, "-m" for a mount namespace), after the shell command `setUp` there; the machine is left
// alone. Returns true in that inner run, which does the test's work; the outer run checks that
// the inner one passed, or skips when no such namespace can be made here.
inline bool runInOwnNamespace(const QStringList& unshareFlags = {}, const QString& setUp = QStringLiteral("true"))
{
    if (qEnvironmentVariableIsSet("QM_IN_OWN_NAMESPACE"))
        return true;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString name = QString::fromUtf8(test->test_suite_name()) + '.' + QString::fromUtf8(test->name());
    QProcess inner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QM_IN_OWN_NAMESPACE", "1");
    inner.setProcessEnvironment(environment);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start("unshare", QStringList{"-U", "-r"} + unshareFlags
                               + QStringList{"sh", "-c", setUp + " || exit 125; exec \"$0\" \"$1\"",
                                             QCoreApplication::applicationFilePath(), "--gtest_filter=" + name});
    EXPECT_TRUE(inner.waitForFinished(60000));
    const QByteArray output = inner.readAll();
    if (inner.exitCode() == 125 || inner.error() == QProcess::FailedToStart) {
        skipWithoutNamespace(output);
        return false;
    }
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return false;
}

} // namespace qmtest
