#include "tool_test_support.h"

#include "support/wait.h"

#include "tools/run_command_tool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

// Processes in a process group that are still alive (zombies do not count).
int livingMembers(qint64 groupId)
{
    int count = 0;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool isPid = false;
        entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid pgrp ...; comm may hold spaces, so split after the last ')'.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toLongLong() == groupId && fields[0] != "Z")
            ++count;
    }
    return count;
}

// Waits up to a few seconds for a group to die out.
bool groupEnds(qint64 groupId)
{
    for (int i = 0; i < 100 && livingMembers(groupId) > 0; ++i)
        QThread::msleep(50);
    return livingMembers(groupId) == 0;
}

class RunCommandTest : public ::testing::Test {
protected:
    // A command line that first writes the shell's process id (its process group) to a file.
    std::string recordingGroup(const std::string& command) const
    {
        return "echo $$ > '" + m_dir.filePath("pid").toStdString() + "'; " + command;
    }
    qint64 recordedGroup() const { return qmtest::TempDir::read(m_dir.filePath("pid")).trimmed().toLongLong(); }

    ToolResult run(const Json& args) { return qmtest::callTool(RunCommandTool::definition(), args, m_dir.path()); }

    qmtest::TempDir m_dir;
};

TEST_F(RunCommandTest, ResultsAsTable)
{
    QDir(m_dir.path()).mkpath("sub");
    struct Case {
        const char* name;
        Json args;
        bool isError;
        QString expected;
    };
    const QString sub = m_dir.path() + "/sub\n";
    const std::vector<Case> cases = {
        {"output keeps its final line feed", {{"command", "echo hi"}}, false,
         QString::fromUtf8("Exit 0 \xE2\x80\x94 `echo hi`\nhi\n")},
        {"no output", {{"command", "true"}}, false, QString::fromUtf8("Exit 0 \xE2\x80\x94 `true`\n")},
        {"standard error alone", {{"command", "echo oops >&2; exit 1"}}, true,
         QString::fromUtf8("Exit 1 \xE2\x80\x94 `echo oops >&2; exit 1`\nSTDERR:\noops\n")},
        {"both streams", {{"command", "echo out; echo err >&2"}}, false,
         QString::fromUtf8("Exit 0 \xE2\x80\x94 `echo out; echo err >&2`\nout\n\nSTDERR:\nerr\n")},
        {"status in decimal", {{"command", "exit 42"}}, true, QString::fromUtf8("Exit 42 \xE2\x80\x94 `exit 42`\n")},
        {"a signal reports its number", {{"command", "kill -9 $$"}}, true,
         QString::fromUtf8("Exit 9 \xE2\x80\x94 `kill -9 $$`\n")},
        {"output that is not UTF-8 keeps its text, bad bytes replaced",
         {{"command", "printf 'a\\377b\\n'; echo fine >&2"}}, false,
         QString::fromUtf8("Exit 0 \xE2\x80\x94 `printf 'a\\377b\\n'; echo fine >&2`\na\xEF\xBF\xBD" "b\n\nSTDERR:\nfine\n")},
        {"relative working folder", {{"command", "pwd"}, {"workingDirectory", "sub"}}, false,
         QString::fromUtf8("Exit 0 \xE2\x80\x94 `pwd`\n") + sub},
        {"absolute working folder", {{"command", "pwd"}, {"workingDirectory", "/tmp"}}, false,
         QString::fromUtf8("Exit 0 \xE2\x80\x94 `pwd`\n/tmp\n")},
        {"standard input is empty", {{"command", "cat"}}, false, QString::fromUtf8("Exit 0 \xE2\x80\x94 `cat`\n")},
        {"timeout", {{"command", "sleep 5"}, {"timeoutSeconds", 1}}, true, "Command timed out after 1s."},
        {"negative timeout is clamped to 0", {{"command", "sleep 5"}, {"timeoutSeconds", -7}}, true,
         "Command timed out after 0s."},
    };
    for (const Case& c : cases) {
        const ToolResult result = run(c.args);
        EXPECT_EQ(result.isError, c.isError) << c.name;
        EXPECT_EQ(result.content, c.expected) << c.name;
    }
}

TEST_F(RunCommandTest, HugeTimeoutAndMegabytesOfOutput)
{
    const ToolResult result =
        run({{"command", "seq 1 1000000"}, {"timeoutSeconds", std::numeric_limits<qint64>::max()}});
    EXPECT_FALSE(result.isError);
    // The head and the tail of the output, with the bytes between them counted.
    EXPECT_TRUE(result.content.startsWith(QString::fromUtf8("Exit 0 \xE2\x80\x94 `seq 1 1000000`\n1\n2\n3\n")));
    EXPECT_TRUE(result.content.endsWith("\n999999\n1000000\n"));
    EXPECT_TRUE(result.content.contains(QString::fromUtf8("\n[\u2026 %1 bytes of output cut \u2026]\n")
                                            .arg(6888896 - 2 * 64 * 1024)))
        << qmtest::str(result.content.mid(64 * 1024 - 20, 100));
    EXPECT_LT(result.content.size(), 140 * 1024);
}

// Output of any size keeps the result, and the memory behind it, bounded, on both streams.
TEST_F(RunCommandTest, HugeOutputIsCutToItsHeadAndTail)
{
    const std::string command = "head -c 100000000 /dev/zero | tr '\\0' x; echo; echo done; "
                                "head -c 20000000 /dev/zero | tr '\\0' y >&2";
    const ToolResult result = run({{"command", command}});
    EXPECT_FALSE(result.isError);
    EXPECT_LT(result.content.size(), 300 * 1024);
    EXPECT_TRUE(result.content.contains(QString::fromUtf8("[\u2026 %1 bytes of output cut \u2026]").arg(100000006 - 128 * 1024)));
    EXPECT_TRUE(result.content.contains("xxx\ndone\n\nSTDERR:\nyyy"));
    EXPECT_TRUE(result.content.endsWith("yyy"));
}

TEST_F(RunCommandTest, MissingWorkingFolderThrows)
{
    EXPECT_THROW(run({{"command", "true"}, {"workingDirectory", "does/not/exist"}}), ToolError);
}

TEST_F(RunCommandTest, TimeoutEndsTheWholeProcessGroup)
{
    // The shell starts children that would outlive it, one of them ignoring SIGTERM.
    const std::string command = recordingGroup("sleep 60 & (trap '' TERM; sleep 60) & sleep 60; wait");
    QElapsedTimer timer;
    timer.start();
    const ToolResult result = run({{"command", command}, {"timeoutSeconds", 1}});
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(result.content, "Command timed out after 1s.");
    const qint64 groupId = recordedGroup();
    ASSERT_GT(groupId, 0);
    EXPECT_TRUE(groupEnds(groupId));
}

TEST_F(RunCommandTest, CancellationEndsTheGroupAndThrows)
{
    const std::string command = recordingGroup("sleep 60 & sleep 60");
    CancellationToken cancel;
    auto call = std::async(std::launch::async, [&] {
        const std::string raw = Json{{"command", command}}.dump();
        return RunCommandTool::definition().invoke(QByteArray::fromStdString(raw), ToolContext{m_dir.path(), {}, {}, {}},
                                                   cancel);
    });
    for (int i = 0; i < 200 && recordedGroup() == 0; ++i)
        QThread::msleep(10);
    cancel.cancel();
    EXPECT_THROW(call.get(), CancelledError);
    const qint64 groupId = recordedGroup();
    ASSERT_GT(groupId, 0);
    EXPECT_TRUE(groupEnds(groupId));
}

// The application killed mid-command (a crash, SIGKILL) takes the command with it, also a child
// that made a session of its own.
TEST_F(RunCommandTest, CommandEndsWhenTheApplicationIsKilled)
{
    // The daemon's session (and process group) is its own: its pid is its group.
    const QString daemonFile = m_dir.filePath("daemon");
    const std::string command = recordingGroup("setsid sh -c 'echo $$ > \"" + daemonFile.toStdString()
                                               + "\"; exec sleep 60' & sleep 60; wait");
    QProcess application;
    application.start(QM_COMMAND_PARENT, {m_dir.path(), QString::fromStdString(command)});
    ASSERT_TRUE(application.waitForStarted());
    const auto recorded = [](const QString& file) { return qmtest::TempDir::read(file).trimmed().toLongLong(); };
    for (int i = 0; i < 500 && (recordedGroup() == 0 || recorded(daemonFile) == 0); ++i)
        QThread::msleep(10);
    const qint64 groupId = recordedGroup();
    const qint64 daemonGroup = recorded(daemonFile);
    ASSERT_GT(groupId, 0);
    ASSERT_GT(daemonGroup, 0);
    ::kill(pid_t(application.processId()), SIGKILL);
    ASSERT_TRUE(application.waitForFinished());
    EXPECT_TRUE(groupEnds(groupId));
    EXPECT_TRUE(groupEnds(daemonGroup));
    // Never leave strays behind, whatever the outcome.
    ::kill(pid_t(-groupId), SIGKILL);
    ::kill(pid_t(-daemonGroup), SIGKILL);
}

TEST_F(RunCommandTest, BackgroundChildDoesNotHoldTheCall)
{
    const std::string command = recordingGroup("sleep 30 & echo started");
    QElapsedTimer timer;
    timer.start();
    const ToolResult result = run({{"command", command}, {"timeoutSeconds", 20}});
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_FALSE(result.isError);
    EXPECT_TRUE(result.content.endsWith("`\nstarted\n")) << qmtest::str(result.content);
    // The server-like child keeps running; end it here.
    const qint64 groupId = recordedGroup();
    ASSERT_GT(groupId, 0);
    EXPECT_GT(livingMembers(groupId), 0);
    ::kill(pid_t(-groupId), SIGKILL);
    EXPECT_TRUE(groupEnds(groupId));
}

// A background child that writes after the call has returned keeps running: a write to a pipe
// nobody reads any more would end it with SIGPIPE (a dev server, at its first log line).
TEST_F(RunCommandTest, BackgroundChildMayWriteAfterTheCall)
{
    const QString marker = m_dir.filePath("alive");
    const std::string command = recordingGroup("(sleep 1; echo late; echo late >&2; seq 1 100000; echo alive > '"
                                               + marker.toStdString() + "'; sleep 30) & echo started");
    const ToolResult result = run({{"command", command}, {"timeoutSeconds", 20}});
    EXPECT_TRUE(result.content.endsWith("`\nstarted\n")) << qmtest::str(result.content);
    bool alive = false;
    for (int i = 0; i < 200 && !alive; ++i) {
        QThread::msleep(50);
        alive = QFile::exists(marker);
    }
    EXPECT_TRUE(alive) << "the background child did not get past its writes";
    const qint64 groupId = recordedGroup();
    ASSERT_GT(groupId, 0);
    EXPECT_GT(livingMembers(groupId), 0);
    ::kill(pid_t(-groupId), SIGKILL);
    EXPECT_TRUE(groupEnds(groupId));
}

// Whether a process is alive (a zombie is not).
bool processAlive(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

// What a command leaves running in the background (a dev server started with "&", a daemon in a
// session of its own) keeps running after the call, also once the thread that ran the command
// has ended, but not after the application: a normal quit and a kill both end it.
TEST_F(RunCommandTest, BackgroundChildrenEndWithTheApplication)
{
    const QString childFile = m_dir.filePath("child");
    const QString daemonFile = m_dir.filePath("daemon");
    const std::string command = "sleep 300 & echo $! > '" + childFile.toStdString() + "'; setsid sh -c 'echo $$ > \""
                                + daemonFile.toStdString()
                                + "\"; exec sleep 300' </dev/null >/dev/null 2>&1 & "
                                  "while [ ! -s '" + daemonFile.toStdString() + "' ]; do sleep 0.05; done; echo started";
    const auto recorded = [](const QString& file) { return qmtest::TempDir::read(file).trimmed().toLongLong(); };
    struct Case {
        const char* name;
        const char* then;
    };
    for (const Case& c : {Case{"killed", "then-wait"}, Case{"quits", "then-quit"}}) {
        SCOPED_TRACE(c.name);
        QFile::remove(childFile);
        QFile::remove(daemonFile);
        QProcess application;
        application.start(QM_COMMAND_PARENT, {m_dir.path(), QString::fromStdString(command), c.then});
        ASSERT_TRUE(application.waitForStarted());
        ASSERT_TRUE(qmtest::waitFor([&] { return application.readAllStandardOutput().contains("returned")
                                                 || application.state() == QProcess::NotRunning; }));
        const qint64 child = recorded(childFile);
        const qint64 daemon = recorded(daemonFile);
        ASSERT_GT(child, 0);
        ASSERT_GT(daemon, 0);
        if (std::string(c.then) == "then-wait") {
            EXPECT_TRUE(processAlive(child)) << "the background child ended with the call";
            EXPECT_TRUE(processAlive(daemon)) << "the daemon ended with the call";
            ::kill(pid_t(application.processId()), SIGKILL);
        }
        ASSERT_TRUE(application.waitForFinished());
        EXPECT_TRUE(qmtest::waitFor([&] { return !processAlive(child); })) << "the background child outlived the application";
        EXPECT_TRUE(qmtest::waitFor([&] { return !processAlive(daemon); })) << "the daemon outlived the application";
        // Never leave strays behind, whatever the outcome.
        ::kill(pid_t(child), SIGKILL);
        ::kill(pid_t(daemon), SIGKILL);
    }
}

// A daemon that made its own session and ignores SIGTERM is out of the command's process group,
// yet a timeout or a stop ends it too.
TEST_F(RunCommandTest, TimeoutAndStopEndDaemonsInSessionsOfTheirOwn)
{
    const std::string daemonPid = m_dir.filePath("daemon").toStdString();
    const std::string command = "setsid bash -c 'trap \"\" TERM; echo $$ > " + daemonPid
                                + "; while :; do sleep 1; done' </dev/null >/dev/null 2>&1 & sleep 60";
    auto daemonAlive = [&] {
        const qint64 pid = qmtest::TempDir::read(QString::fromStdString(daemonPid)).trimmed().toLongLong();
        if (pid <= 0)
            return false;
        QFile stat(QString("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
    };
    auto waitForDaemon = [&] {
        for (int i = 0; i < 500 && !daemonAlive(); ++i)
            QThread::msleep(10);
        return daemonAlive();
    };
    struct Case {
        const char* name;
        bool byStop;
    };
    for (const Case& c : {Case{"timeout", false}, Case{"stop", true}}) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(daemonPid));
        CancellationToken cancel;
        const Json args = c.byStop ? Json{{"command", command}} : Json{{"command", command}, {"timeoutSeconds", 2}};
        auto call = std::async(std::launch::async, [&] {
            const std::string raw = args.dump();
            return RunCommandTool::definition().invoke(QByteArray::fromStdString(raw),
                                                       ToolContext{m_dir.path(), {}, {}, {}}, cancel);
        });
        ASSERT_TRUE(waitForDaemon()) << "the daemon never started";
        if (c.byStop) {
            cancel.cancel();
            EXPECT_THROW(call.get(), CancelledError);
        } else {
            EXPECT_EQ(call.get().content, "Command timed out after 2s.");
        }
        EXPECT_FALSE(daemonAlive()) << "the daemon outlived the call";
        if (daemonAlive()) // never leave it running
            ::kill(pid_t(qmtest::TempDir::read(QString::fromStdString(daemonPid)).trimmed().toLongLong()), SIGKILL);
    }
}

TEST(RunCommandShellTest, ZshWhenExecutableElseBash)
{
    const bool zsh = QFileInfo("/bin/zsh").isExecutable();
    EXPECT_EQ(RunCommandTool::shellProgram(), zsh ? "/bin/zsh" : "/bin/bash");
}

} // namespace
} // namespace qm
