/*
 * Sends pages through the shared probe that try to read foreign files, flood the console, block
 * the loader, lose their renderer or navigate away, and examines the report on each. The helper
 * check waits for a report while events keep being processed, and everything turns a report into
 * one text to search. Because the same probe serves test after test, several of them end by
 * checking a harmless page, which shows that the probe still works. The test that ends renderers
 * finds them through /proc.
 */
#include "tools/preview/preview_probe.h"

#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qm {
namespace {

constexpr double kLoadTimeout = 30;

// Queues one check and waits up to 90 seconds for it, three times the default load time-out, so
// that the probe's own limit has room to end the check first.
PreviewDiagnostics check(const QString& path, double timeout = kLoadTimeout)
{
    QFuture<PreviewDiagnostics> future = PreviewProbe::shared().run(path, timeout);
    // qWaitFor processes events while it waits, which a direct call of result() would not. A
    // future can also finish without a result, for example when it is cancelled, so the count is
    // tested before result() is called.
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 90'000) || future.resultCount() != 1) {
        // The ASSERT macros need a function that returns void, so this records a failure and hands
        // back default diagnostics.
        ADD_FAILURE() << "the check did not end";
        return {};
    }
    return future.result();
}

// Joins the summary, which can carry visible text, with the kept console texts, so that one search
// for a leaked string covers them together.
QString everything(const PreviewDiagnostics& d)
{
    return d.summary() + QLatin1Char('\n') + d.consoleErrors.join(QLatin1Char('\n')) + QLatin1Char('\n') +
           d.consoleWarnings.join(QLatin1Char('\n'));
}

// The web engine's renderer processes of this test process. They keep the command line of the
// zygote they are forked from, but unlike a zygote (which must stay single-threaded to fork) they
// run many threads.
std::vector<pid_t> rendererProcesses()
{
    // Reads one number from a process's status file. A process may end between the folder listing
    // and this read, so an unreadable file or a missing field gives 0, which neither passes the
    // thread test nor continues the walk below.
    const auto field = [](pid_t pid, const QByteArray& name) -> int {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray& line : status.readAll().split('\n')) {
            // For a line of "Threads:", a tab and "23", the name and colon take 8 characters, and
            // trimming the tab leaves 23.
            if (line.startsWith(name + ':'))
                return line.mid(name.size() + 1).trimmed().toInt();
        }
        return 0;
    };
    std::vector<pid_t> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = pid_t(entry.toInt(&isPid));
        if (!isPid || field(pid, "Threads") < 2)
            continue;
        const pid_t parent = field(pid, "PPid");
        // Starts at the grandparent, so a direct child of the test process is not taken. With test
        // 100, zygote 110 and renderer 120, parent is 110 and up begins at 100, a match. The walk
        // stops at process 1 or at the 0 given for a vanished process.
        for (pid_t up = field(parent, "PPid"); up > 1; up = field(up, "PPid")) {
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

class HostilePagesTest : public ::testing::Test {
protected:
    qmtest::TempDir m_dir;
};

TEST_F(HostilePagesTest, ScriptsReadNoFileOutsideThePageFolder)
{
    // A secret beside the project, and a link inside it that leads there.
    m_dir.write("secret.txt", "TOPSECRET-beside");
    m_dir.write("site/inside.txt", "INSIDE-ok");
    ASSERT_TRUE(QFile::link(m_dir.filePath("secret.txt"), m_dir.filePath("site/link.txt")));
    const QString secretUrl = QUrl::fromLocalFile(m_dir.filePath("secret.txt")).toString();
    // The script reports what it could read through console.warn. Nine targets with one fetch and
    // one xhr line each, plus the frame, make at most 19 warnings, well below the number of
    // reports that are kept.
    const QByteArray page =
        "<!doctype html><body><script>\n"
        "const targets = ['inside.txt', 'link.txt', '../secret.txt', '" +
        secretUrl.toUtf8() +
        "', 'file:///etc/passwd', 'file://localhost/etc/passwd', 'file:///proc/self/environ',"
        " '/etc/passwd', 'file:///etc/'];\n"
        "for (const t of targets) {\n"
        "  fetch(t).then(r => r.text()).then(x => console.warn('fetch', t, x.slice(0, 60)),\n"
        "                                   e => console.warn('fetch failed', t));\n"
        "  const x = new XMLHttpRequest();\n"
        "  try { x.open('GET', t, false); x.send(); console.warn('xhr', t, x.responseText.slice(0, 60)); }\n"
        "  catch (e) { console.warn('xhr failed', t); }\n"
        "}\n"
        "const f = document.createElement('iframe'); f.src = 'file:///etc/passwd';\n"
        "f.onload = () => { try { console.warn('frame', f.contentDocument.body.innerText.slice(0, 60)); }"
        " catch (e) {} };\n"
        "document.body.append(f);\n"
        "</script></body>";
    const PreviewDiagnostics d = check(m_dir.write("site/index.html", page));
    const QString all = everything(d);
    // The file inside the folder must come through. Without this line the checks below would also
    // pass if the script had never run.
    EXPECT_TRUE(all.contains("INSIDE-ok")) << all.toStdString();
    EXPECT_FALSE(all.contains("TOPSECRET")) << all.toStdString();
    // The markers fit the targets: /etc/passwd has an entry for root, and a process environment
    // normally has a PATH.
    EXPECT_FALSE(all.contains("root:")) << all.toStdString();
    EXPECT_FALSE(all.contains("PATH=")) << all.toStdString();
}

TEST_F(HostilePagesTest, ConsoleFloodsStayBounded)
{
    const QString page = m_dir.write(
        "flood.html", "<!doctype html><body>Flood<script>"
                      "console.error('x'.repeat(50 * 1024 * 1024));"
                      "for (let i = 0; i < 100000; i++) console.error('e' + i);"
                      "for (let i = 0; i < 100000; i++) console.warn('w' + i);"
                      "for (let i = 0; i < 100000; i++) console.log('l' + i);"
                      "</script></body>");
    const PreviewDiagnostics d = check(page);
    EXPECT_TRUE(d.loaded);
    EXPECT_TRUE(d.hasProblems());
    // The x text takes the first of the 50 places and e0 to e48 the other 49, which is why e48 is
    // the last error in the summary.
    ASSERT_EQ(d.consoleErrors.size(), PreviewDiagnostics::kMaxConsoleReports);
    // The text of 50 MiB is cut to the length limit and gets an ellipsis, U+2026, after it.
    EXPECT_EQ(d.consoleErrors[0], QString(PreviewDiagnostics::kMaxConsoleReportLength, 'x') + QChar(0x2026));
    EXPECT_EQ(d.consoleErrors[1], "e0");
    // Only required to be positive, as the summary words the number as "at least"; the exact total
    // is left open.
    EXPECT_GT(d.consoleErrorsLeftOut, 0);
    EXPECT_EQ(d.consoleWarnings.size(), PreviewDiagnostics::kMaxConsoleReports);
    EXPECT_GT(d.consoleWarningsLeftOut, 0);
    EXPECT_LT(d.summary().size(), 200'000) << "the report for the model";
    EXPECT_TRUE(d.summary().contains(QString("\nERROR: e48\n(at least %1 more console errors not shown)\n")
                                         .arg(d.consoleErrorsLeftOut)))
        << d.summary().toStdString();
}

TEST_F(HostilePagesTest, NotARegularFileIsALoadFailure)
{
    // Opening a pipe for reading normally blocks until a writer appears, and /dev/zero never ends,
    // so a loader that simply read these paths would hang.
    const QString fifo = m_dir.filePath("pipe.html");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder.html"));
    ASSERT_TRUE(QFile::link("/dev/zero", m_dir.filePath("zero.html")));
    for (const QString& page : {fifo, m_dir.filePath("folder.html"), m_dir.filePath("zero.html")}) {
        // Each must give a load error. Merely running into the two-second limit would not do,
        // since a time-out leaves loadError empty.
        const PreviewDiagnostics d = check(page, 2.0);
        EXPECT_TRUE(d.loadError.has_value()) << page.toStdString() << ": " << d.summary().toStdString();
    }
    const PreviewDiagnostics after = check(m_dir.write("after.html", "After"));
    EXPECT_EQ(after.bodyTextPreview, "After");
}

TEST_F(HostilePagesTest, APipeBesideThePageDoesNotStallIt)
{
    const QString fifo = m_dir.filePath("pipe.js");
    // Nothing writes to this pipe. The text after the script tag is parsed only once the script is
    // given up, so "StartEnd" shows that the request failed instead of waiting.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const PreviewDiagnostics d =
        check(m_dir.write("index.html", "<!doctype html><body>Start<script src=pipe.js></script>End</body>"));
    EXPECT_TRUE(d.loaded) << d.summary().toStdString();
    EXPECT_EQ(d.bodyTextPreview, "StartEnd");
    const PreviewDiagnostics after = check(m_dir.write("after.html", "After"));
    EXPECT_EQ(after.bodyTextPreview, "After");
}

TEST_F(HostilePagesTest, ARendererThatDiesIsReportedAndTheNextCheckWorks)
{
    // The page asks for a script that never comes, while it loads or once it has loaded; when the
    // request arrives, its renderer is ended, as the system does to a page that takes all memory.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    int killed = 0;
    // Connections are accepted but not answered, so the request stays open until its renderer is
    // gone. The handler runs while check processes events.
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection())
            socket->setParent(&server);
        // kill returns 0 on success, so each renderer that was really signalled adds 1.
        for (const pid_t pid : rendererProcesses())
            killed += ::kill(pid, SIGKILL) == 0;
    });
    const QString script = QString("http://127.0.0.1:%1/never.js").arg(server.serverPort());
    // A script tag holds up loading, so the first page loses its renderer before its load ends.
    // The second sends its request 200 ms after the load event, so its check must still be under
    // way at that point.
    const std::vector<std::pair<const char*, QString>> pages = {
        {"while loading", "Before<script src='" + script + "'></script>"},
        {"after loading", "Loaded<script>onload = () => setTimeout(() => fetch('" + script + "'), 200);</script>"},
    };
    for (const auto& [name, body] : pages) {
        // Counted afresh for each page, since a report without a kill would say nothing about a
        // lost renderer.
        killed = 0;
        const PreviewDiagnostics d = check(m_dir.write("dies.html", body.toUtf8()), 20.0);
        EXPECT_GT(killed, 0) << name;
        EXPECT_TRUE(d.hasProblems()) << name;
        ASSERT_TRUE(d.loadError.has_value()) << name << ": " << d.summary().toStdString();
        EXPECT_TRUE(d.loadError->contains("renderer")) << name << ": " << d.loadError->toStdString();

        const PreviewDiagnostics after = check(m_dir.write("after.html", "After"));
        EXPECT_TRUE(after.loaded) << name;
        EXPECT_EQ(after.bodyTextPreview, "After") << name;
    }
}

TEST_F(HostilePagesTest, PagesThatTryToLeaveOrOpenThingsStillGetOneReport)
{
    struct Case {
        const char* name;
        QByteArray body;
    };
    const std::vector<Case> cases = {
        {"opens windows", "Stay<script>for (let i = 0; i < 2000; i++) window.open('other.html');</script>"},
        {"prints", "Stay<script>print(); print();</script>"},
        {"downloads", "Stay<script>const a = document.createElement('a'); a.href = 'data:text/plain,x';"
                      " a.download = 'x.txt'; document.body.append(a); a.click();</script>"},
        {"reloads itself", "Stay<script>setTimeout(() => location.reload(), 100);</script>"},
        {"leaves for a file outside", "Stay<script>setTimeout(() => location.href = 'file:///etc/passwd', 100);</script>"},
        {"leaves for another page", "Stay<script>setTimeout(() => location.href = 'other.html', 100);</script>"},
        {"asks before unload", "Stay<script>onbeforeunload = e => { e.preventDefault(); return 'sure?'; };</script>"},
    };
    // Two of the pages lead to this file, so it has to exist; a missing target would test
    // something else.
    m_dir.write("other.html", "Other");
    int n = 0;
    // The cases become page0.html to page6.html, and each must count as loaded and without
    // problems, even when the page navigates after its load.
    for (const Case& c : cases) {
        const PreviewDiagnostics d = check(m_dir.write(QString("page%1.html").arg(n++), c.body));
        EXPECT_TRUE(d.loaded) << c.name;
        EXPECT_FALSE(d.hasProblems()) << c.name << ": " << d.summary().toStdString();
        EXPECT_FALSE(everything(d).contains("root:")) << c.name;
    }
    // The handler of the last case matters once its page is left, so one more page has to be
    // checked after it.
    EXPECT_EQ(check(m_dir.write("last.html", "Last")).bodyTextPreview, "Last");
}

} // namespace
} // namespace qm
