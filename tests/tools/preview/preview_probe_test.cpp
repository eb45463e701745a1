/*
 * Drives the shared probe with real pages and compares its reports with what the pages do: text,
 * console output, canvases, failed loads, endless scripts and network requests. A test writes its
 * pages to a temporary folder, queues them with run, and waits on the futures while the event loop
 * turns. Checks queue up in the one probe, so several tests look at what passes from one check to
 * the next: leftover content, a stuck page, a slow departure, and the order of callers.
 * ScriptServer plays the remote host, either answering with a script or staying silent.
 */
#include "tools/preview/preview_probe.h"

#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <QFile>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QWindow>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>


#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm {
namespace {

// Generous: the wait ends as soon as a page has loaded, and a busy machine may start the engine slowly.
constexpr double kLoadTimeout = 30;

class PreviewProbeTest : public ::testing::Test {
protected:
    // Runs one check on the shared probe while the event loop turns.
    static PreviewDiagnostics check(const QString& path, double timeout = kLoadTimeout)
    {
        QFuture<PreviewDiagnostics> future = PreviewProbe::shared().run(path, timeout);
        return await(future);
    }

    // Takes the future apart from run, so that a test can queue several checks first and collect
    // their reports afterwards.
    static PreviewDiagnostics await(QFuture<PreviewDiagnostics>& future)
    {
        // Processes events while waiting. The result count matters because a cancelled future is
        // finished too, but has no result to hand out.
        if (!QTest::qWaitFor([&] { return future.isFinished(); }, 90'000) || future.resultCount() != 1) {
            ADD_FAILURE() << "the check did not end";
            return {};
        }
        return future.result();
    }

    qmtest::TempDir m_dir;
};

TEST_F(PreviewProbeTest, CleanPage)
{
    // A folder and file name that need escaping in a URL.
    const QString page = m_dir.write("my site/ünï #1.html", "<!doctype html><title>t</title><body>\n  <h1>Hello</h1>\n"
                                                        "<script>console.log('not reported');</script></body>");
    // An unescaped # would start a URL fragment and cut the file name short, so a loaded page
    // shows that the path was turned into a URL correctly. Neither the title nor the console.log
    // text counts as visible text.
    const PreviewDiagnostics d = check(page);
    EXPECT_FALSE(d.hasProblems());
    EXPECT_EQ(d.summary(), "Page loaded.\nNo JavaScript console errors.\nRendered visible-text length: 5 characters.\n"
                           "Visible text (first 200 chars): Hello");
}

TEST_F(PreviewProbeTest, TheProbesPageNeverShowsOnScreen)
{
    // Only a real display maps windows, so the check runs again under Xvfb when it can.
    const bool onX = QGuiApplication::platformName() == QLatin1String("xcb");
    const QString page = m_dir.write("page.html", "<!doctype html><body><h1>Hello</h1></body></html>");
    // Runs first, so that windows the probe makes for a check already exist when the list is
    // walked.
    EXPECT_FALSE(check(page).hasProblems());
    // A window of the probe over the user's windows would hide them and take their clicks.
    for (QWindow* window : QGuiApplication::allWindows())
        EXPECT_FALSE(window->isVisible()) << window->metaObject()->className() << " " << window->geometry().width()
                                          << "x" << window->geometry().height();
    // On xcb the loop above has already tested a real display. Elsewhere, an empty optional from
    // the helper means there is no verdict, and nothing is asserted.
    if (!onX) {
        if (const std::optional<bool> underXvfb = qmtest::passesUnderXvfb())
            EXPECT_TRUE(*underXvfb) << "the same check, run again under Xvfb";
    }
}

// Converts to std::string, the type that MatchesRegex works on.
std::vector<std::string> toStd(const QStringList& texts)
{
    std::vector<std::string> out;
    for (const QString& text : texts)
        out.push_back(text.toStdString());
    return out;
}

TEST_F(PreviewProbeTest, ScriptProblemsAreReported)
{
    using ::testing::Eq;
    using ::testing::MatchesRegex;
    m_dir.write("game.js", QByteArray(11, '\n') + "throw new Error('boom');\n");
    m_dir.write("frame.html", "<script>console.error('in', 'frame')</script>");
    const QString page = m_dir.write("index.html", "<!doctype html><body>ok"
                                                   "<script>console.error('x', 42)</script>"
                                                   "<script src=game.js></script>"
                                                   "<script>Promise.reject(new Error('oops'))</script>"
                                                   "<script>Promise.reject('nope')</script>"
                                                   "<script>console.warn('careful', {a: 1})</script>"
                                                   "<iframe src=frame.html></iframe>");
    // Escaped because the URL goes into a regular expression, where the dot of game.js would
    // otherwise match any character.
    const std::string gameUrl =
        QRegularExpression::escape(QUrl::fromLocalFile(m_dir.filePath("game.js")).toString()).toStdString();

    const PreviewDiagnostics d = check(page);
    EXPECT_TRUE(d.loaded);
    EXPECT_TRUE(d.hasProblems());
    // Scripts, rejections and frames report in an order of the engine's choosing.
    EXPECT_THAT(toStd(d.consoleErrors),
                ::testing::UnorderedElementsAre(Eq("x 42"), MatchesRegex(".*boom \\(" + gameUrl + ":12\\)"),
                                                Eq("Unhandled promise rejection: oops"),
                                                Eq("Unhandled promise rejection: nope"), Eq("in frame")));
    // Arguments are turned into strings and joined by a space, so the object shows up as its
    // default string form.
    EXPECT_EQ(d.consoleWarnings, QStringList{"careful [object Object]"});
    EXPECT_EQ(d.bodyTextPreview, "ok");
}

TEST_F(PreviewProbeTest, PagesThatMisbehaveQuietlyAreNoProblem)
{
    // The hook never throws into the page, and dialogs are answered at once.
    const QString page = m_dir.write("index.html", "<!doctype html><body><script>"
                                                   "console.error({toString() { throw 1; }});"
                                                   "alert('a'); confirm('b'); prompt('c');"
                                                   "console.log('not reported');"
                                                   "document.write('after')</script>");
    // The three dialogs would each hold up the script until answered. The text "after" is written
    // behind them, so seeing it shows that the script ran to its end.
    const PreviewDiagnostics d = check(page);
    EXPECT_TRUE(d.loaded);
    // The argument whose toString throws must leave no trace: neither a report of its own nor an
    // uncaught error.
    EXPECT_FALSE(d.hasProblems()) << d.summary().toStdString();
    EXPECT_EQ(d.bodyTextPreview, "after");
}

TEST_F(PreviewProbeTest, FailedLoadDescribesNothing)
{
    // The page shown before must not leak into the report of the missing one.
    const PreviewDiagnostics before = check(m_dir.write("a.html", "<canvas></canvas>Some text"));
    // Makes sure there is a canvas to leak; otherwise its absence from the second report would
    // prove nothing.
    ASSERT_TRUE(before.canvasPresent);

    const PreviewDiagnostics d = check(m_dir.filePath("missing.html"));
    EXPECT_TRUE(d.hasProblems());
    ASSERT_TRUE(d.loadError.has_value());
    EXPECT_FALSE(d.loadError->isEmpty());
    EXPECT_FALSE(d.canvasPresent);
    EXPECT_EQ(d.bodyTextLength, 0);
    // The wording of the error is the engine's, so the expected summary is built from the reported
    // text. It has no line about console errors, canvas or preview.
    EXPECT_EQ(d.summary(), "Page failed to load: " + *d.loadError + "\nRendered visible-text length: 0 characters.");
}

TEST_F(PreviewProbeTest, Canvases)
{
    struct Case {
        const char* name;
        QByteArray body;
        std::optional<bool> blank;
    };
    // One colour throughout counts as blank even after drawing. The third canvas is drawn on from
    // (200, 100), outside the sampled corner, and so also counts as blank. The animation moves a
    // 20 by 20 square from x = 0 at y = 10, which the sample does see.
    const std::vector<Case> cases = {
        {"never drawn", "<canvas width=300 height=150></canvas>", true},
        {"one solid colour", "<canvas id=c width=300 height=150></canvas><script>"
                             "const g = c.getContext('2d'); g.fillStyle = '#0a0'; g.fillRect(0, 0, 300, 150);</script>",
         true},
        {"drawn outside the sampled corner", "<canvas id=c width=300 height=150></canvas><script>"
                                             "c.getContext('2d').fillRect(200, 100, 50, 50);</script>",
         true},
        // Last: off screen, leaving a page that draws on every frame is slow.
        {"drawn by animation frames",
         "<canvas id=c width=300 height=150></canvas><script>"
         "let x = 0; function frame() { const g = c.getContext('2d'); g.fillStyle = '#f00';"
         " g.fillRect(x % 100, 10, 20, 20); x += 1; requestAnimationFrame(frame); }"
         " requestAnimationFrame(frame);</script>",
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const PreviewDiagnostics d = check(m_dir.write(QString("canvas%1.html").arg(n++), c.body));
        EXPECT_TRUE(d.canvasPresent) << c.name;
        EXPECT_EQ(d.canvasW, 300) << c.name;
        EXPECT_EQ(d.canvasH, 150) << c.name;
        EXPECT_EQ(d.canvasBlank, c.blank) << c.name;
        // An absent value compared with true gives false, so a canvas is expected to be a problem
        // only when it is known to be blank.
        EXPECT_EQ(d.hasProblems(), c.blank == true) << c.name;
        if (c.blank == true) {
            EXPECT_TRUE(d.summary().contains("A <canvas> (300×150) is present but BLANK — nothing")) << c.name;
        }
    }
}

TEST_F(PreviewProbeTest, EndlessScriptsAreBounded)
{
    // The loop starts from a timer set in the load handler, so the load event comes through first
    // and the renderer hangs afterwards.
    const QString afterLoad = m_dir.write(
        "after.html", "Visible<script>onload = () => setTimeout(() => { for (;;) {} }, 0);</script>");
    const QString duringLoad = m_dir.write("during.html", "Visible<script>for (;;) {}</script>");
    const QString clean = m_dir.write("clean.html", "Fine");

    // All queued at once: each waits its turn, none for ever.
    QFuture<PreviewDiagnostics> first = PreviewProbe::shared().run(afterLoad, kLoadTimeout);
    // The script never lets the load finish, so any limit would run out; one second keeps the test
    // short.
    QFuture<PreviewDiagnostics> second = PreviewProbe::shared().run(duringLoad, 1.0);
    QFuture<PreviewDiagnostics> third = PreviewProbe::shared().run(clean, kLoadTimeout);

    const PreviewDiagnostics stuckAfterLoad = await(first);
    // The load itself succeeded, so the hang shows only in the missing text and does not count as
    // a problem.
    EXPECT_TRUE(stuckAfterLoad.loaded);
    EXPECT_EQ(stuckAfterLoad.bodyTextLength, 0); // the page could not be inspected
    EXPECT_FALSE(stuckAfterLoad.hasProblems());

    const PreviewDiagnostics stuckDuringLoad = await(second);
    // Here the loop runs while the page is being parsed. Although "Visible" stands before the
    // script, no text can be read from a renderer that is stuck.
    EXPECT_FALSE(stuckDuringLoad.loaded);
    EXPECT_EQ(stuckDuringLoad.bodyTextLength, 0);
    EXPECT_TRUE(stuckDuringLoad.summary().startsWith("Page did not finish loading within the timeout.\n"));

    // The stuck page was replaced, so the next check works.
    const PreviewDiagnostics fine = await(third);
    EXPECT_TRUE(fine.loaded);
    EXPECT_EQ(fine.bodyTextPreview, "Fine");
}

TEST_F(PreviewProbeTest, CheckAskedForAsTheStuckOneEndsGetsAFreshPage)
{
    const QString stuck = m_dir.write(
        "stuck.html", "Visible<script>onload = () => setTimeout(() => { for (;;) {} }, 0);</script>");
    const QString clean = m_dir.write("next.html", "Next");

    // The next check is asked for from inside the stuck one's completion, before the probe has
    // had a chance to replace the page.
    QFuture<PreviewDiagnostics> next;
    bool asked = false;
    QFuture<PreviewDiagnostics> first = PreviewProbe::shared().run(stuck, kLoadTimeout);
    // With a synchronous launch the continuation runs as part of the first check's completion, not
    // in a later turn of the event loop, which is the moment this test is after.
    first.then(QtFuture::Launch::Sync, [&](const PreviewDiagnostics&) {
        next = PreviewProbe::shared().run(clean, kLoadTimeout);
        asked = true;
    });

    EXPECT_EQ(await(first).bodyTextLength, 0);
    // Until the continuation has run, next is a default future that counts as finished but holds
    // no result, so awaiting it too early would fail.
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked; }, 10'000));
    // Had this check been given the stuck page, the endless loop would keep it from loading.
    const PreviewDiagnostics d = await(next);
    EXPECT_TRUE(d.loaded);
    EXPECT_EQ(d.bodyTextPreview, "Next");
}

TEST_F(PreviewProbeTest, LeavingTheLastPageIsNotCountedAgainstTheNextCheck)
{
    // Leaving this page keeps its renderer busy for twice the next check's time-out, as a fresh
    // renderer's start or a page that saves its state may do on a busy machine.
    const QString slowToLeave = m_dir.write(
        "slow.html", "Slow<script>onpagehide = () => { const end = Date.now() + 16000; while (Date.now() < end) {} };"
                     "</script>");
    const QString next = m_dir.write("next.html", "Next");

    // The report is complete before the page is left. The busy pagehide handler runs only when the
    // next check replaces this page.
    EXPECT_EQ(check(slowToLeave).bodyTextPreview, "Slow");
    // A limit of 8 seconds that was already running during the departure would expire half way
    // through the 16,000 ms loop, and loaded would be false.
    const PreviewDiagnostics d = check(next, 8.0);
    EXPECT_TRUE(d.loaded);
    EXPECT_EQ(d.bodyTextPreview, "Next");
}

TEST_F(PreviewProbeTest, ChecksFromSeveralCallersRunOneAtATimeInArrivalOrder)
{
    PreviewProbe& probe = PreviewProbe::shared();
    QStringList pages;
    for (const char* name : {"A", "B", "C"})
        pages << m_dir.write(QString("%1.html").arg(name), QByteArray("Page ") + name);

    // Two from the GUI thread, their order watched as they finish.
    QStringList finished;
    QFutureWatcher<PreviewDiagnostics> watchA;
    QFutureWatcher<PreviewDiagnostics> watchB;
    // Connected before setFuture, so a check that ends quickly cannot finish unnoticed.
    QObject::connect(&watchA, &QFutureWatcherBase::finished, [&] { finished << "A"; });
    QObject::connect(&watchB, &QFutureWatcherBase::finished, [&] { finished << "B"; });
    QFuture<PreviewDiagnostics> a = probe.run(pages[0], kLoadTimeout);
    QFuture<PreviewDiagnostics> b = probe.run(pages[1], kLoadTimeout);
    watchA.setFuture(a);
    watchB.setFuture(b);

    // One from a worker that blocks on its future, as the agent loop does.
    PreviewDiagnostics fromWorker;
    // Atomic because the worker sets it while this thread polls it.
    std::atomic<bool> workerDone = false;
    std::thread worker([&] {
        // result() blocks the worker until its report is there, so this thread has to go on
        // processing events in the meantime.
        fromWorker = probe.run(pages[2], kLoadTimeout).result();
        workerDone = true;
    });

    EXPECT_EQ(await(a).bodyTextPreview, "Page A");
    EXPECT_EQ(await(b).bodyTextPreview, "Page B");
    // The watchers' signals arrive through the event loop and can lag behind the futures, so both
    // are awaited before the order is compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 2; }, 10'000));
    EXPECT_EQ(finished, QStringList({"A", "B"}));
    // Waits with events running. Calling join straight away would stop this thread's event loop,
    // while the worker may still need the probe to make progress.
    EXPECT_TRUE(QTest::qWaitFor([&] { return workerDone.load(); }, 90'000));
    worker.join();
    // Read after join, so the worker's write to it is complete and visible here.
    EXPECT_EQ(fromWorker.bodyTextPreview, "Page C");
}

// Answers every request with one script, like a content delivery network would; or, without a
// script, takes requests and never answers them.
class ScriptServer final {
public:
    // Listens on a port of the system's choosing, which url puts into its addresses, so servers in
    // different tests do not compete for a fixed port.
    explicit ScriptServer(std::optional<QByteArray> script)
        : m_script(std::move(script))
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The blank line marks the end of the request headers, so nothing is sent
                    // before it. Without a script the handler returns here and leaves the
                    // connection open, which keeps the page waiting.
                    if (!socket->readAll().contains("\r\n\r\n") || !m_script)
                        return;
                    // Content-Length is the script's size in bytes: the script " remote" used
                    // below has 32.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: " +
                                  QByteArray::number(m_script->size()) + "\r\nConnection: close\r\n\r\n" + *m_script);
                    // Closes after the pending bytes are written, in keeping with the Connection:
                    // close header.
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString url(const QString& path) const { return QString("http://127.0.0.1:%1/%2").arg(m_server.serverPort()).arg(path); }

private:
    // Declared before the server and therefore destroyed after it, so the script outlives the
    // sockets whose handlers read it.
    std::optional<QByteArray> m_script;
    QTcpServer m_server;
};

TEST_F(PreviewProbeTest, PageStillLoadingEndsByTheTimeout)
{
    const ScriptServer silent(std::nullopt);
    const QString page = m_dir.write("index.html", "<!doctype html><body>Before<script src='" +
                                                       silent.url("never.js").toUtf8() + "'></script>After");
    // The script tag stops the parser ahead of "After", so the load cannot end and the two-second
    // limit closes the check. That alone is not a problem, as the script might just be slow.
    const PreviewDiagnostics d = check(page, 2.0);
    EXPECT_FALSE(d.loaded);
    EXPECT_FALSE(d.hasProblems());
    EXPECT_TRUE(d.summary().startsWith("Page did not finish loading within the timeout.\nNo JavaScript console errors.\n"))
        << d.summary().toStdString();
}

TEST_F(PreviewProbeTest, NetworkScriptsLoadButFilesOutsideThePageFolderDoNot)
{
    const ScriptServer cdn("document.body.append(' remote');");
    // Both outside.js and the link to it would append " outside", so that word in the text would
    // show a file from beyond the page folder being run.
    m_dir.write("outside.js", "document.body.append(' outside');");
    m_dir.write("site/sub/inside.js", "document.body.append(' inside');");
    const QString link = m_dir.filePath("site/link.js");
    ASSERT_TRUE(QFile::link(m_dir.filePath("outside.js"), link));
    const QString page = m_dir.write(
        "site/index.html",
        "<!doctype html><body>start<script src=sub/inside.js></script><script src=../outside.js></script>"
        "<script src=link.js></script><script src='" +
            cdn.url("lib.js").toUtf8() +
            "'></script>"
            "<script src='http://127.0.0.1:1/unreachable.js'></script></body>");

    const PreviewDiagnostics d = check(page);
    EXPECT_TRUE(d.loaded);
    // The scripts run in document order, each appending its word: " inside" from the subfolder,
    // then " remote" from the server. The two leading outside add nothing, and neither does the
    // unreachable one.
    EXPECT_EQ(d.bodyTextPreview, "start inside remote");
    // Three scripts fail to load here, yet a missing resource by itself does not make the page a
    // problem.
    EXPECT_FALSE(d.hasProblems()) << d.summary().toStdString();
}

} // namespace
} // namespace qm
