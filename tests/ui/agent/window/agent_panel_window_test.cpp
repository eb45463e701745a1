// The agent panel in the real main window (offscreen, software renderer) over the real AppState,
// a real project folder and an OpenAI-compatible model server scripted in-process. Every step is
// driven through the window's own controls and saved as a screenshot under the build folder.
#include "app/app_qml.h"

#include "app/main_window_fixture.h"
#include "backends/scripted_http_server.h"
#include "ui/agent/agent_panel_model.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLineEdit>
#include <QDir>
#include <QMimeData>
#include <QPointer>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QFileInfo>
#include <QTest>

#include <mutex>

namespace qmtest {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::ScriptedHttpServer;

// Wraps one delta as a server-sent event. The JSON has to be compact, as a line break inside it
// would end the data field early, and the blank line after it is what completes the event. A null
// finish reason means that more is to come.
QByteArray event(const QJsonObject& delta, const QJsonValue& finish = QJsonValue::Null)
{
    const QJsonObject choice{{"index", 0}, {"delta", delta}, {"finish_reason", finish}};
    const QJsonObject chunk{{"id", "c"}, {"object", "chat.completion.chunk"}, {"choices", QJsonArray{choice}}};
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

// A streamed reply: text pieces `gap` ms apart, then tool calls; or left open when `stall`.
Reply streamed(const QStringList& pieces, int gap, const QList<std::pair<QString, QByteArray>>& calls = {},
               bool stall = false)
{
    Reply reply = Reply::eventStream();
    for (const QString& piece : pieces) {
        reply.chunk(event({{"content", piece}}));
        if (gap > 0)
            reply.pause(gap);
    }
    // Every call goes out whole in one chunk, with its position as index and an id made from it,
    // so the first is call_0.
    for (int i = 0; i < calls.size(); ++i) {
        // The arguments travel as a string that itself contains JSON, as this protocol has it, not
        // as a nested object.
        const QJsonObject function{{"name", calls[i].first}, {"arguments", QString::fromUtf8(calls[i].second)}};
        const QJsonObject call{{"index", i}, {"id", QStringLiteral("call_%1").arg(i)}, {"type", "function"},
                               {"function", function}};
        reply.chunk(event({{"tool_calls", QJsonArray{call}}}));
    }
    // Returns before the finish reason, the usage and the end marker, so the turn goes on
    // streaming until the client stops it.
    if (stall)
        return reply.stall();
    // The reason has to agree with what was sent: "tool_calls" tells the client to run the calls
    // and ask again, "stop" ends the turn.
    reply.chunk(event({}, calls.isEmpty() ? "stop" : "tool_calls"));
    // The token usage comes in a chunk of its own with an empty choices list, so a client must not
    // assume that a first choice exists.
    reply.chunk("data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[],"
                "\"usage\":{\"prompt_tokens\":900,\"completion_tokens\":40}}\n\n");
    reply.chunk("data: [DONE]\n\n");
    return reply.endChunks();
}

// The model server: answers the listing, and each chat request with the next scripted reply.
class ModelServer {
public:
    // `script` makes the replies once the server's port is known; `vision` lists the model as
    // one that reads images.
    explicit ModelServer(const std::function<QList<Reply>(quint16 port)>& script, bool vision = false)
        : m_vision(vision)
        , m_server([this](const RecordedRequest& request) { return answer(request); })
    {
        // The script can be made only here, after m_server is constructed and has a port. The lock
        // is the one answer() takes when a request draws on the same list.
        std::lock_guard lock(m_mutex);
        m_replies = script(m_server.port());
    }
    quint16 port() const { return m_server.port(); }
    // Bodies in the order the server recorded them, so at(3) is the fourth chat request of a test.
    // Other requests, such as the model listing, are left out.
    QList<QByteArray> chatBodies() const
    {
        QList<QByteArray> bodies;
        for (const RecordedRequest& request : m_server.requests()) {
            if (request.path.endsWith("/chat/completions"))
                bodies << request.body;
        }
        return bodies;
    }
    // Every recorded path, whatever was answered, so a test can show that something was not
    // fetched.
    QList<QByteArray> paths() const
    {
        QList<QByteArray> out;
        for (const RecordedRequest& request : m_server.requests())
            out << request.path;
        return out;
    }

private:
    // The listing can be asked for any number of times without using up the script; a chat request
    // takes the next reply off the front. Everything else gets a 404, but is still on record in
    // paths().
    Reply answer(const RecordedRequest& request)
    {
        if (request.method == "GET" && request.path.endsWith("/models")) {
            return Reply::status(200, m_vision ? R"({"object":"list","data":[{"id":"coder-test","object":"model",)"
                                                 R"("capabilities":["chat","vision"]}]})"
                                               : R"({"object":"list","data":[{"id":"coder-test","object":"model"}]})");
        }
        if (!request.path.endsWith("/chat/completions"))
            return Reply::status(404);
        std::lock_guard lock(m_mutex);
        // An unexpected extra chat request gets a short, complete reply, so its turn ends normally
        // and the stray text shows in the transcript or a screenshot.
        return m_replies.isEmpty() ? streamed({QStringLiteral("(no more script)")}, 0) : m_replies.takeFirst();
    }

    const bool m_vision;
    std::mutex m_mutex;
    QList<Reply> m_replies; // guarded by m_mutex
    ScriptedHttpServer m_server; // last: stopped first
};

// Finds items by their object names and works them with synthetic mouse and key events, so a
// renamed object in the QML breaks these tests. The window, the app's state and the discovery hook
// come with the base fixture.
class AgentPanelWindowTest : public MainWindowFixture {
protected:
    // Qt wants the graphics API chosen before the first QQuickWindow is constructed, so this runs
    // once for the suite, ahead of any fixture.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void showWindow()
    {
        loadMainWindow();
        // A failed ASSERT inside loadMainWindow() leaves only that function, so the failure has to
        // be asked for here before the window is used.
        if (HasFatalFailure())
            return;
        window->resize(1400, 900);
    }

    // Every item with this object name, in the window and its popups.
    QList<QQuickItem*> items(const QString& name) const
    {
        QList<QQuickItem*> found;
        // A std::function, because the lambda calls itself. An item is noted before its children,
        // so matches come out in tree order, parents first.
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (item->objectName() == name)
                found << item;
            for (QQuickItem* child : item->childItems())
                walk(child);
        };
        // Starts at the content item's parent where there is one, so that its siblings are
        // searched as well.
        walk(window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem());
        return found;
    }
    // The first match in tree order, whether visible or not, or null. Where several may exist, as
    // with cards or text blocks, visibleItems() is the better choice.
    QQuickItem* item(const QString& name) const
    {
        const QList<QQuickItem*> found = items(name);
        return found.isEmpty() ? nullptr : found.first();
    }
    QList<QQuickItem*> visibleItems(const QString& name) const
    {
        QList<QQuickItem*> out;
        for (QQuickItem* found : items(name)) {
            // isVisible() takes the ancestors into account but not the scroll position, so an item
            // scrolled out of view can still be listed.
            if (found->isVisible())
                out << found;
        }
        return out;
    }

    // The assertion ends just this helper, so a null target is reported as a failure and the test
    // carries on after the call.
    void click(QQuickItem* target)
    {
        ASSERT_NE(target, nullptr);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        // The event goes to the window at the item's centre, not to the item, so an item that is
        // covered or scrolled away would not receive it.
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        serveEvents(30ms);
    }
    // One key press per character, through Latin-1: anything outside it would become a null
    // character. A line break has to be sent with key().
    void type(const QString& text)
    {
        for (const QChar c : text)
            QTest::keyClick(window, c.toLatin1());
        serveEvents(30ms);
    }
    // The window passes the key on to whatever item has the focus, so the caller must have seen to
    // that first.
    void key(Qt::Key code, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(window, code, modifiers);
        serveEvents(30ms);
    }

    void screenshot(const QString& name)
    {
        // Gives layout and animations a moment to settle before the frame is grabbed.
        serveEvents(150ms);
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(folder);
        EXPECT_TRUE(window->grabWindow().save(folder + u'/' + name + QStringLiteral(".png")));
    }

    // Looked up afresh at each call, since the view may show another panel after a change of
    // session. It is null until the view exists, which is why the waits below test it before using
    // it.
    AgentPanelModel* panel() const
    {
        QQuickItem* view = item(QStringLiteral("agentPanelView"));
        return view ? view->property("panel").value<AgentPanelModel*>() : nullptr;
    }
    // The shown rows as "kind|text", tool rows as "tool|name|status".
    QStringList transcriptShape() const
    {
        QStringList shape;
        TranscriptViewModel* model = panel()->transcript();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex at = model->index(row);
            const QString kind = at.data(TranscriptViewModel::KindRole).toString();
            if (kind == u"hidden")
                continue;
            // Of a tool's result the first 20 characters are enough to tell rows apart, and they
            // keep the failure messages short.
            shape << kind + u'|' + at.data(TranscriptViewModel::TextRole).toString()
                    + at.data(TranscriptViewModel::ResultTextRole).toString().left(20);
            for (const QVariant& call : at.data(TranscriptViewModel::ToolRowsRole).toList()) {
                const QVariantMap map = call.toMap();
                // The status is written as its number, so an expected row is built with
                // int(ToolRowStatus::...).
                shape << QStringLiteral("tool|%1|%2").arg(map.value("name").toString()).arg(map.value("status").toInt());
            }
        }
        return shape;
    }
    // Needs an active session; tests wait for one before they ask.
    AgentStatus::Kind status() const { return state->activeSession()->status().kind; }
    QString composerText() const { return panel()->composer()->text(); }

    // The project's folder on disk, a fresh one for each test.
    TempDir project;
};

// A card that arrives below a reply taller than the list takes the keyboard and is scrolled into
// view with it, or the keyboard would sit on a button nobody can see.
TEST_F(AgentPanelWindowTest, AWaitingCardBelowALongReplyComesIntoView)
{
    // Three replies: 200 lines to overfill the list, then a command that needs a card after a
    // pause of 300 ms, then the words that close the turn once the command is denied.
    ModelServer server([](quint16) {
        return QList<Reply>{streamed({QStringLiteral("A long explanation.\n").repeated(200)}, 0),
                            streamed({QString()}, 300, {{"run_command", R"({"command":"make test"})"}}),
                            streamed({"Stopped."}, 0)};
    });
    writeSettings(networkSettings());
    showWindow();
    // Announces the scripted server as if it had been found on this machine, under the port it
    // really listens on; the wait that follows depends on it.
    discovery.send({DiscoveredBackend::make(DiscoveredBackend::Kind::lmStudio, QStringLiteral("127.0.0.1"), server.port(), true)});
    ASSERT_TRUE(waitFor([&] { return panel() && panel()->session() == state->activeSession(); }));
    click(item(QStringLiteral("composerEditor")));
    type(QStringLiteral("explain"));
    key(Qt::Key_Return);
    // The status is idle before the turn starts as well, so the row count is needed to show that
    // the question and its reply have both arrived.
    ASSERT_TRUE(waitFor([&] { return status() == AgentStatus::Kind::idle && panel()->transcript()->rowCount() >= 2; }));
    serveEvents(100ms);
    // No click this time: the editor is expected to have kept the keyboard after the first turn.
    type(QStringLiteral("go"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !visibleItems(QStringLiteral("denyButton")).isEmpty(); }));
    QQuickItem* deny = visibleItems(QStringLiteral("denyButton")).first();
    // Waited for, not checked at once, since the focus may move a little after the card appears.
    ASSERT_TRUE(waitFor([&] { return window->activeFocusItem() == deny; }));
    serveEvents(200ms);
    QQuickItem* transcript = item(QStringLiteral("transcript"));
    // In the transcript's own coordinates the part on screen runs from 0 to its height, so the two
    // checks below say that the whole button is in view.
    const QRectF shown = deny->mapRectToItem(transcript, QRectF(0, 0, deny->width(), deny->height()));
    EXPECT_GE(shown.top(), 0);
    EXPECT_LE(shown.bottom(), transcript->height());
    screenshot(QStringLiteral("card-below-long-reply"));
    key(Qt::Key_Return); // denies
    ASSERT_TRUE(waitFor([&] { return status() == AgentStatus::Kind::idle; }));
}

TEST_F(AgentPanelWindowTest, ARequestFromSendToResume)
{
    // The first file is there to be read, the second to be overwritten, so that its old content
    // can be looked for afterwards.
    project.write(QStringLiteral("README.md"), "# Demo\n");
    project.write(QStringLiteral("notes.txt"), "old notes\n");
    // Five replies, used in this order: read a file, write a file, run a command, finish with
    // markup, and a turn that never ends by itself. The image's address points back at this same
    // server, so fetching it would show up in paths(). The pauses of 120 ms keep the first reply
    // streaming long enough to be looked at.
    ModelServer server([](quint16 port) {
        const QString pixel = QStringLiteral("http://127.0.0.1:%1/pixel.png").arg(port);
        return QList<Reply>{
            streamed({"Let me ", "look at ", "the project", " first."}, 120, {{"read_file", R"({"path":"README.md"})"}}),
            streamed({}, 0, {{"write_file", R"({"path":"notes.txt","content":"new notes\n"})"}}),
            streamed({}, 0, {{"run_command", R"({"command":"rm -rf build"})"}}),
            streamed({QStringLiteral("All done. <img src=\"%1\"> <a href=\"%1\">x</a>").arg(pixel)}, 0),
            streamed({"Thinking about ", "the next step"}, 40, {}, true),
        };
    });
    writeSettings(networkSettings());
    showWindow();
    discovery.send({DiscoveredBackend::make(DiscoveredBackend::Kind::lmStudio, QStringLiteral("127.0.0.1"), server.port(), true)});
    ASSERT_TRUE(waitFor([&] { return state->activeSession() != nullptr; }));
    state->openProject(QUrl::fromLocalFile(project.path()));
    // The session is asked for anew on every try, because opening the project may put another one
    // in its place.
    ASSERT_TRUE(waitFor([&] { return state->activeSession() && state->activeSession()->projectPath() == project.path(); }));
    ASSERT_TRUE(waitFor([&] { return panel() && panel()->session() == state->activeSession(); }));
    screenshot(QStringLiteral("01-empty-panel"));

    // Shift+Return breaks the line; Return sends the trimmed text.
    click(item(QStringLiteral("composerEditor")));
    type(QStringLiteral("  Please update"));
    key(Qt::Key_Return, Qt::ShiftModifier);
    type(QStringLiteral("the notes  "));
    EXPECT_EQ(composerText(), QStringLiteral("  Please update\nthe notes  "));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return panel()->streaming()->bubbleVisible(); }));
    // Sending empties the editor at once, while the reply is still streaming.
    EXPECT_EQ(composerText(), QString());
    screenshot(QStringLiteral("02-streaming"));
    EXPECT_TRUE(item(QStringLiteral("headerStop"))->isVisible());

    // The read runs at once; the write waits for its card.
    ASSERT_TRUE(waitFor([&] { return status() == AgentStatus::Kind::awaitingApproval; }));
    serveEvents(100ms);
    // The row is already marked as succeeded although no card was answered: reading does not ask.
    EXPECT_TRUE(transcriptShape().contains(QStringLiteral("tool|read_file|%1").arg(int(ToolRowStatus::succeeded))));
    ASSERT_EQ(visibleItems(QStringLiteral("approvalCard")).size(), 1);
    EXPECT_EQ(item(QStringLiteral("cardBadge"))->property("text").toString(), QStringLiteral("WRITE"));
    EXPECT_EQ(item(QStringLiteral("cardSummary"))->property("text").toString(), QStringLiteral("notes.txt"));
    EXPECT_FALSE(item(QStringLiteral("composerEditor"))->isEnabled());
    EXPECT_EQ(item(QStringLiteral("composerPlaceholder"))->property("text").toString(),
              QStringLiteral("Waiting for your approval…"));
    screenshot(QStringLiteral("03-write-card"));
    // The keyboard moved from the closed editor to the card: Deny first, Approve one Tab on.
    ASSERT_TRUE(waitFor([&] { return window->activeFocusItem() == visibleItems(QStringLiteral("denyButton")).value(0); }));
    key(Qt::Key_Tab);
    EXPECT_EQ(window->activeFocusItem(), visibleItems(QStringLiteral("approveButton")).value(0));
    click(visibleItems(QStringLiteral("approveButton")).value(0));
    // Approval is a click, and the write follows in its own time, so the file is polled until its
    // content has changed.
    ASSERT_TRUE(waitFor([&] { return TempDir::read(project.filePath(QStringLiteral("notes.txt"))) == "new notes\n"; }));
    bool backedUp = false;
    // The copy's name and place below the process's own temporary folder are left open; a file
    // anywhere in there with the old content will do.
    for (QDirIterator it(QDir::tempPath() + QStringLiteral("/Quillmoor-%1").arg(QCoreApplication::applicationPid()),
                         QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        backedUp = backedUp || TempDir::read(it.next()) == "old notes\n";
    }
    EXPECT_TRUE(backedUp) << "the old file was copied before it was overwritten";

    // The command is denied: its row fails and the model hears the denial.
    ASSERT_TRUE(waitFor([&] {
        const QList<QQuickItem*> cards = visibleItems(QStringLiteral("cardBadge"));
        // Asks for the badge's text as well as for a single card, since the write card may still
        // be on screen and would satisfy a mere count.
        return cards.size() == 1 && cards.first()->property("text").toString() == u"EXECUTE";
    }));
    EXPECT_EQ(visibleItems(QStringLiteral("cardSummary")).value(0)->property("text").toString(), QStringLiteral("rm -rf build"));
    screenshot(QStringLiteral("04-command-card"));
    ASSERT_TRUE(waitFor([&] { return window->activeFocusItem() == visibleItems(QStringLiteral("denyButton")).value(0); }));
    key(Qt::Key_Return); // denies, as the click (or Space) would
    // Idle is reached only after the model has answered the denial, which uses up the fourth
    // reply.
    ASSERT_TRUE(waitFor([&] { return status() == AgentStatus::Kind::idle; }));
    serveEvents(200ms);
    // The editor has the keyboard again.
    type(QStringLiteral("k"));
    EXPECT_EQ(composerText(), QStringLiteral("k"));
    key(Qt::Key_Backspace);
    const QStringList shape = transcriptShape();
    // A turn's text shows above its tool rows, live as after a resume.
    const QString firstText = QStringLiteral("assistantTurn|Let me look at the project first.");
    const QString readRow = QStringLiteral("tool|read_file|%1").arg(int(ToolRowStatus::succeeded));
    // indexOf() gives -1 for a missing row, and -1 would pass the "comes before" check that
    // follows, so presence is made sure of first.
    ASSERT_GE(shape.indexOf(firstText), 0) << shape.join(u'\n').toStdString();
    EXPECT_LT(shape.indexOf(firstText), shape.indexOf(readRow)) << shape.join(u'\n').toStdString();
    EXPECT_TRUE(shape.contains(QStringLiteral("tool|write_file|%1").arg(int(ToolRowStatus::succeeded))));
    EXPECT_TRUE(shape.contains(QStringLiteral("tool|run_command|%1").arg(int(ToolRowStatus::failed))));
    // One chat request for the message and one after each of the three tool results, so the body
    // at index 3 is the one that reports the denied command.
    ASSERT_GE(server.chatBodies().size(), 4);
    EXPECT_TRUE(server.chatBodies().at(3).contains("[DENIED]"));

    // Markup in a reply stays text: shown as written, nothing fetched.
    bool markupShown = false;
    for (QQuickItem* text : items(QStringLiteral("assistantText"))) {
        if (text->property("text").toString().contains(u"<img src=")) {
            markupShown = true;
            // Plain text is the format in which Qt Quick interprets no tags at all, and so loads
            // no image.
            EXPECT_EQ(text->property("textFormat").toInt(), int(Qt::PlainText));
        }
    }
    EXPECT_TRUE(markupShown);
    EXPECT_FALSE(server.paths().contains("/pixel.png"));
    screenshot(QStringLiteral("05-turn-done"));

    // A destructive request: no registered tool has that risk, so one is put in front of the
    // real card. Approve opens only at exactly "DELETE".
    ToolApprovalRequest destructive{QUuid::createUuid(), {"call_x", "delete_file", R"({"path":"notes.txt"})"},
                                    RiskLevel::destructive, std::nullopt};
    // Goes straight into the list model, past the session, which knows nothing of this request;
    // what is under test is the card.
    panel()->approvals()->showRequests({destructive});
    ASSERT_TRUE(waitFor([&] { return visibleItems(QStringLiteral("deleteField")).size() == 1; }));
    QQuickItem* approve = visibleItems(QStringLiteral("approveButton")).value(0);
    EXPECT_FALSE(approve->isEnabled());
    click(visibleItems(QStringLiteral("deleteField")).value(0));
    // The near misses are erased again with one Backspace per character, so each attempt starts
    // from an empty field. While "DELETE " is being typed the field does read DELETE for a moment;
    // the check looks at the finished text.
    for (const QString& attempt : {QStringLiteral("delete"), QStringLiteral("DELETE ")}) {
        type(attempt);
        EXPECT_FALSE(approve->isEnabled()) << attempt.toStdString();
        for (int i = 0; i < attempt.size(); ++i)
            key(Qt::Key_Backspace);
    }
    type(QStringLiteral("DELETE"));
    EXPECT_TRUE(approve->isEnabled());
    screenshot(QStringLiteral("06-destructive-card"));

    // A command behind a harmless first line and beside a path: the card shows the command and
    // marks the lines it does not show.
    ToolApprovalRequest command{QUuid::createUuid(),
                                {"call_y", "run_command", R"({"path":"notes.txt","command":"ls\nrm -rf ~"})"},
                                RiskLevel::execute, std::nullopt};
    // Replaces the destructive card, as the model shows exactly the list it was last given.
    panel()->approvals()->showRequests({command});
    ASSERT_TRUE(waitFor([&] { return visibleItems(QStringLiteral("cardSummaryMoreLines")).size() == 1; }));
    EXPECT_EQ(visibleItems(QStringLiteral("cardSummary")).value(0)->property("text").toString(), QStringLiteral("ls"));
    EXPECT_EQ(visibleItems(QStringLiteral("cardSummaryMoreLines")).value(0)->property("text").toString(),
              QStringLiteral("\u2026 1 more line"));
    screenshot(QStringLiteral("06b-command-card"));
    // Takes the injected card away before the panel is used for ordinary turns again.
    panel()->approvals()->showRequests({});

    // Stop a running turn: the typed text stays.
    const QStringList firstTranscript = transcriptShape();
    click(item(QStringLiteral("composerEditor")));
    type(QStringLiteral("and the tests?"));
    key(Qt::Key_Return);
    // The fifth reply stalls after its two pieces, so the turn is still running when it is stopped
    // below.
    ASSERT_TRUE(waitFor([&] { return panel()->streaming()->bubbleVisible(); }));
    // The editor stays open while a reply streams, so the next message can be drafted meanwhile.
    type(QStringLiteral("keep this"));
    screenshot(QStringLiteral("07-before-stop"));
    // While streaming, the same button stops the turn. The draft must neither be sent nor lost by
    // the click.
    click(item(QStringLiteral("sendButton")));
    ASSERT_TRUE(waitFor([&] { return status() == AgentStatus::Kind::idle; }));
    EXPECT_EQ(composerText(), QStringLiteral("keep this"));
    screenshot(QStringLiteral("08-stopped"));

    // A new session, then the old one again from the header's menu.
    const QUuid firstId = state->activeSession()->storedSession().id;
    const QStringList beforeResume = transcriptShape();
    click(item(QStringLiteral("newSessionButton")));
    // Two things have to happen: another session becomes active, and the panel is bound to it.
    // Checking the transcript before the second would read the old one.
    ASSERT_TRUE(waitFor([&] { return state->activeSession()->storedSession().id != firstId && panel()
                                  && panel()->session() == state->activeSession(); }));
    EXPECT_EQ(state->activeSession()->projectPath(), project.path());
    EXPECT_EQ(panel()->transcript()->rowCount(), 0);
    click(item(QStringLiteral("resumeButton")));
    ASSERT_TRUE(waitFor([&] { return !visibleItems(QStringLiteral("resumeEntry")).isEmpty(); }));
    screenshot(QStringLiteral("09-resume-menu"));
    click(visibleItems(QStringLiteral("resumeEntry")).first());
    // A resumed session becomes active before its messages are there, hence the wait for loading
    // to end.
    ASSERT_TRUE(waitFor([&] { return state->activeSession()->storedSession().id == firstId && panel()
                                  && panel()->session() == state->activeSession()
                                  && !state->activeSession()->isLoading(); }));
    serveEvents(200ms);
    screenshot(QStringLiteral("10-resumed"));
    // The resumed transcript is the stored one: the user's messages, the turns and their tool rows.
    const QStringList resumed = transcriptShape();
    EXPECT_GE(resumed.indexOf(firstText), 0) << resumed.join(u'\n').toStdString();
    EXPECT_LT(resumed.indexOf(firstText), resumed.indexOf(readRow)) << resumed.join(u'\n').toStdString();
    // Compared with the snapshot taken before the stopped turn. Only the user's messages, the tool
    // rows and the tool results are looked up; other kinds of row are passed over here.
    for (const QString& row : firstTranscript) {
        if (row.startsWith(u"userBubble") || row.startsWith(u"tool|") || row.startsWith(u"toolResult")) {
            EXPECT_TRUE(resumed.contains(row)) << row.toStdString();
        }
    }
    EXPECT_FALSE(beforeResume.isEmpty());

    // A turn's reasoning opens under its "Thinking" disclosure.
    state->activeSession()->transcript()->append(Message::make(
        Role::assistant, content::Composite{QStringLiteral("Done."), QStringLiteral("Thinking about the next step"), {}}));
    // The message appended here is the only one with reasoning, so exactly one disclosure must
    // appear, and it starts closed.
    ASSERT_TRUE(waitFor([&] { return visibleItems(QStringLiteral("thinkingDisclosure")).size() == 1; }));
    EXPECT_TRUE(visibleItems(QStringLiteral("reasoningText")).isEmpty());
    click(visibleItems(QStringLiteral("thinkingDisclosure")).first());
    ASSERT_TRUE(waitFor([&] { return visibleItems(QStringLiteral("reasoningText")).size() == 1; }));
    EXPECT_EQ(visibleItems(QStringLiteral("reasoningText")).first()->property("text").toString(),
              QStringLiteral("Thinking about the next step"));
    screenshot(QStringLiteral("11-reasoning"));
}


// A session on the scripted server with one finished exchange, in the panel.
class AgentPanelSessionTest : public AgentPanelWindowTest {
protected:
    // Brings up server, settings, window and session in that order. Pass vision as true for tests
    // of the attach button. The assertions in here leave only this function, so callers must check
    // HasFatalFailure() before they go on.
    void startSession(const QList<Reply>& replies = {streamed({"Hello."}, 0)}, bool vision = false)
    {
        // The replies are copied into the script, which has no use for the port here.
        server = std::make_unique<ModelServer>([replies](quint16) { return replies; }, vision);
        writeSettings(networkSettings());
        showWindow();
        if (HasFatalFailure())
            return;
        discovery.send({DiscoveredBackend::make(DiscoveredBackend::Kind::lmStudio, QStringLiteral("127.0.0.1"),
                                                server->port(), true)});
        // The session is tested for null first, since a panel without a session and a state
        // without one would compare as equal.
        ASSERT_TRUE(waitFor([&] { return state->activeSession() && panel() && panel()->session() == state->activeSession(); }));
    }

    // Clicks the attach button and returns the chooser it opens (Qt's widget dialog here).
    QFileDialog* openImageChooser()
    {
        QQuickItem* attach = item(QStringLiteral("attachButton"));
        // EXPECT and a return, because the ASSERT macros cannot be used in a function that returns
        // a value.
        EXPECT_NE(attach, nullptr);
        if (!attach)
            return nullptr;
        // The button opens for a model that reads images, so with vision left at false this wait
        // would fail.
        EXPECT_TRUE(waitFor([&] { return attach->isEnabled(); }));
        click(attach);
        QFileDialog* dialog = nullptr;
        EXPECT_TRUE(waitFor([&] {
            // The dialog is a top-level widget of its own, not an item in the window. Hidden ones
            // are skipped, as one from an earlier pick may still exist.
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible())
                    dialog = found;
            }
            return dialog != nullptr;
        }));
        return dialog;
    }

    // A small red PNG in the project folder.
    bool writeImage(const QString& name) const
    {
        QImage red(8, 8, QImage::Format_RGB32);
        red.fill(Qt::red);
        return red.save(project.filePath(name));
    }

    // Chooses files of the project folder in an open chooser.
    static void chooseInProject(QFileDialog& dialog, const QString& folder, const QString& names)
    {
        dialog.setDirectory(folder);
        // This is the name Qt gives to the file name field inside its own dialog. In the text each
        // name stands in double quotes, which is how the dialog takes several at once, and they
        // are resolved against the folder set above.
        auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        edit->setText(names);
        QTest::keyClick(edit, Qt::Key_Return);
    }

    // Held by the fixture so that the server outlives startSession() and can answer during the
    // whole test; null before that.
    std::unique_ptr<ModelServer> server;
};

// Tab and Shift+Tab move the keyboard out of the editor instead of typing a tab into it.
TEST_F(AgentPanelSessionTest, TabLeavesTheEditorInsteadOfTypingATab)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    QQuickItem* editor = item(QStringLiteral("composerEditor"));
    ASSERT_NE(editor, nullptr);
    // Qt reports Shift+Tab as a key of its own, Key_Backtab, with Shift still set, so the way back
    // needs another key code and not just a modifier.
    for (const auto& [code, modifiers] : {std::pair{Qt::Key_Tab, Qt::KeyboardModifiers(Qt::NoModifier)},
                                          std::pair{Qt::Key_Backtab, Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
        SCOPED_TRACE(code);
        // The first pass leaves the focus elsewhere, so each pass has to win the editor back.
        click(editor);
        ASSERT_TRUE(editor->hasActiveFocus());
        key(code, modifiers);
        EXPECT_FALSE(editor->hasActiveFocus());
        EXPECT_EQ(composerText(), QString());
    }
}

// Turns the wheel over the transcript: positive notches scroll up.
void turnWheel(QQuickWindow* window, QQuickItem* list, int notches)
{
    const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    // Static, so the times keep rising from one call to the next; events stamped out of order
    // could be misread as one odd gesture.
    static ulong timestamp = 0;
    for (int notch = 0; notch < std::abs(notches); ++notch) {
        // An angle of 120 is one notch of an ordinary wheel in Qt's units of an eighth of a
        // degree, and its sign gives the direction.
        QWheelEvent wheel(at, window->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, notches > 0 ? 120 : -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        wheel.setTimestamp(timestamp += 50);
        QCoreApplication::sendEvent(window, &wheel);
        serveEvents(20ms);
    }
    // The list may glide on after the last notch. Positions read by the caller are steady only
    // once it has stopped; the wait gives up after five seconds.
    waitFor([list] { return !list->property("moving").toBool(); }, 5s);
    serveEvents(100ms);
}

// A resumed long conversation opens at its newest message and keeps to the end while a reply
// streams in; once the user scrolls up, streamed text leaves the view where it is, and scrolling
// back down follows the end again.
TEST_F(AgentPanelSessionTest, AResumedTranscriptOpensAtItsEndAndFollowsItUntilScrolledUp)
{
    QStringList lines;
    for (int i = 0; i < 60; ++i)
        lines << QStringLiteral("streamed line %1\n").arg(i);
    startSession({streamed(lines, 15), streamed(lines, 15), streamed(lines, 15)});
    ASSERT_FALSE(HasFatalFailure());
    // The conversation is put straight into the store, so resuming it is the first the panel hears
    // of these messages.
    QMSession stored = QMSession::make(QString(), QStringLiteral("coder-test"), QStringLiteral("stored"));
    store->insertSession(stored);
    for (int i = 0; i < 120; ++i) {
        // User and assistant alternate, and the text is repeated one to five times (three times
        // for i = 7), so the rows differ in height and the list cannot work out its end from one
        // uniform row.
        const Message message = Message::make(i % 2 ? Role::assistant : Role::user,
                                              content::Text{QStringLiteral("message %1\n").arg(i).repeated(1 + i % 5)});
        // The times run from 200 seconds ago in steps of one second, so the last message is still
        // in the past and the stored order is clear.
        store->appendMessage(stored.id, QMMessage::make(roleText(message.role), StoredMessageContent::fromMessage(message),
                                                        QDateTime::currentDateTime().addSecs(i - 200), {}));
    }
    state->resumeSession(stored);
    ASSERT_TRUE(waitFor([&] {
        return panel() && panel()->session() == state->activeSession() && !state->activeSession()->isLoading()
            && panel()->transcript()->rowCount() == 120;
    }));
    serveEvents(500ms);
    QQuickItem* list = item(QStringLiteral("transcript"));
    ASSERT_NE(list, nullptr);
    // Describes the scroll state for a failure message; it is called anew where it is printed, so
    // it gives the values of that moment.
    const auto where = [list] {
        return QStringLiteral("contentY %1 of %2 (origin %3, height %4), following %5")
            .arg(list->property("contentY").toDouble())
            .arg(list->property("contentHeight").toDouble())
            .arg(list->property("originY").toDouble())
            .arg(list->height())
            .arg(list->property("followsEnd").toBool())
            .toStdString();
    };
    EXPECT_TRUE(list->property("atYEnd").toBool()) << where();
    // More than one view's height has been scrolled past. Without this a list short enough to fit
    // would be at its end trivially.
    EXPECT_GT(list->property("contentY").toDouble(), list->height());
    screenshot(QStringLiteral("12-resumed-at-end"));

    state->activeSession()->send(QStringLiteral("go on"));
    ASSERT_TRUE(waitFor([&] { return panel()->streaming()->bubbleVisible(); }));
    // The view moves to the end on the frame after the text grows: a single look can fall between.
    EXPECT_TRUE(waitFor([&] { return list->property("atYEnd").toBool(); }, 2s)) << "follows the streamed text: " << where();
    ASSERT_TRUE(waitFor([&] { return status() == AgentStatus::Kind::idle; }));
    serveEvents(300ms);
    EXPECT_TRUE(list->property("atYEnd").toBool()) << where();

    // Asks the list which row lies under the middle of the view; the point is in content
    // coordinates, hence contentY plus half the height. The row is what a reader would notice
    // moving.
    const auto rowInMiddle = [list] {
        int row = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, list->width() / 2),
                                  Q_ARG(qreal, list->property("contentY").toDouble() + list->height() / 2));
        return row;
    };
    turnWheel(window, list, 5);
    const int readingRow = rowInMiddle();
    EXPECT_FALSE(list->property("atYEnd").toBool());
    // A message added now leaves the view alone.
    state->activeSession()->transcript()->append(
        Message::make(Role::assistant, content::Text{QStringLiteral("appended\n").repeated(20)}));
    serveEvents(300ms);
    EXPECT_EQ(rowInMiddle(), readingRow) << where();

    // Scrolls five notches at a time until the end is reached, with 40 rounds as the bound, so a
    // list that refuses to scroll fails the check below instead of looping for good.
    for (int turns = 0; turns < 40 && !list->property("atYEnd").toBool(); ++turns)
        turnWheel(window, list, -5);
    EXPECT_TRUE(list->property("atYEnd").toBool()) << where();
    state->activeSession()->transcript()->append(
        Message::make(Role::assistant, content::Text{QStringLiteral("appended again\n").repeated(20)}));
    serveEvents(300ms);
    EXPECT_TRUE(list->property("atYEnd").toBool()) << "back at the end, it follows again: " << where();
}

TEST_F(AgentPanelSessionTest, ASwitchNoticeKeepsInsideTheNarrowestPanel)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    state->activeSession()->send(QStringLiteral("hi"));
    // The user's message and its reply make two rows; idle alone would already hold before the
    // turn has begun.
    ASSERT_TRUE(waitFor([&] { return status() == AgentStatus::Kind::idle && panel()->transcript()->rowCount() == 2; }));
    auto* agentColumn = item(QStringLiteral("agentColumn"));
    ASSERT_NE(agentColumn, nullptr);
    window->resize(900, 700); // the window's least width: the panel is at most 480 and at least 260

    ModelInfo shortName;
    shortName.huggingFaceRepo = shortName.displayName = QStringLiteral("coder-mini");
    ModelInfo longName;
    longName.huggingFaceRepo = longName.displayName =
        QStringLiteral("some-organisation/Qwen2.5-Coder-32B-Instruct-GPTQ-Int4-with-an-extended-context-window");
    // Two switches in a row leave two notices in this order, so the short one is at index 0 in the
    // checks below.
    state->activeSession()->switchModel(shortName);
    state->activeSession()->switchModel(longName);
    ASSERT_TRUE(waitFor([&] { return visibleItems(QStringLiteral("noticeText")).size() == 2; }));
    serveEvents(100ms);
    screenshot(QStringLiteral("12-switch-notices"));

    const QList<QQuickItem*> texts = visibleItems(QStringLiteral("noticeText"));
    const QList<QQuickItem*> capsules = visibleItems(QStringLiteral("noticeCapsule"));
    ASSERT_EQ(capsules.size(), 2);
    // Taken in scene coordinates, which the capsules and texts are mapped to as well; the 12
    // subtracted below is the transcript's margin.
    const qreal panelRight = agentColumn->mapToScene(QPointF(agentColumn->width(), 0)).x();
    for (QQuickItem* capsule : capsules) {
        const QRectF box = capsule->mapRectToScene(QRectF(0, 0, capsule->width(), capsule->height()));
        EXPECT_LE(box.right(), panelRight - 12) << "inside the transcript's margin";
        EXPECT_LE(box.right(), window->width());
    }
    for (QQuickItem* text : texts) {
        const QRectF box = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
        // Text and capsule are paired by position, which works because both lists come from the
        // same walk through the tree.
        const QQuickItem* capsule = capsules.at(texts.indexOf(text));
        EXPECT_LE(box.right(), capsule->mapRectToScene(QRectF(0, 0, capsule->width(), capsule->height())).right());
    }
    EXPECT_EQ(texts.at(0)->property("text").toString(), QStringLiteral("Now using coder-mini"));
    EXPECT_FALSE(texts.at(0)->property("truncated").toBool()) << "a short notice is shown whole";
    EXPECT_TRUE(texts.at(1)->property("truncated").toBool());
    // The property keeps the full wording; the shortening happens only in what is drawn, which
    // "truncated" reports.
    EXPECT_EQ(texts.at(1)->property("text").toString(), QStringLiteral("Now using ") + longName.displayName);
}

// The attach button's chooser takes several files at once; each still passes the checks of a
// single image (a file that is no image is left out).
TEST_F(AgentPanelSessionTest, TheChooserAttachesSeveralImagesAtOnce)
{
    startSession({streamed({"Hello."}, 0)}, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(writeImage(QStringLiteral("one.png")));
    ASSERT_TRUE(writeImage(QStringLiteral("two.png")));
    // It has the right ending but no image data, so it can be turned down only by reading it, not
    // by its name.
    project.write(QStringLiteral("broken.png"), "not an image");

    QFileDialog* dialog = openImageChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    chooseInProject(*dialog, project.path(), QStringLiteral("\"one.png\" \"broken.png\" \"two.png\""));
    ComposerModel* composer = panel()->composer();
    // With no image pending, the broken file has been decided on as well. The count of two alone
    // could be reached while a third was still on its way.
    EXPECT_TRUE(waitFor([&] { return composer->pendingImages() == 0 && composer->attachments()->rowCount() == 2; }))
        << composer->attachments()->rowCount();
    screenshot(QStringLiteral("13-chosen-images"));
}

// The chooser opens in the Pictures folder (or home without one), not wherever the process was
// started, and then where images were last picked, also in the next session's composer.
TEST_F(AgentPanelSessionTest, TheChooserOpensWhereImagesWereLastPicked)
{
    startSession({streamed({"Hello."}, 0)}, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(writeImage(QStringLiteral("shot.png")));
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // Works out the starting folder from the standard locations, so the test holds on machines
    // with and without a Pictures folder.
    const QString expectedFirst = QFileInfo(pictures).isDir() ? pictures : QDir::homePath();
    // Compared in canonical form because a temporary or home folder may be reached through
    // symbolic links and so be spelled in two ways.
    const auto canonical = [](const QString& path) { return QFileInfo(path).canonicalFilePath(); };

    QFileDialog* dialog = openImageChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(canonical(dialog->directory().absolutePath()), canonical(expectedFirst));
    chooseInProject(*dialog, project.path(), QStringLiteral("\"shot.png\""));
    // The pick has to be complete before the session changes, or the folder might not be
    // remembered yet.
    ASSERT_TRUE(waitFor([&] { return panel()->composer()->attachments()->rowCount() == 1; }));

    state->newSession();
    ASSERT_TRUE(waitFor([&] { return panel() && panel()->session() == state->activeSession(); }));
    dialog = openImageChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(canonical(dialog->directory().absolutePath()), canonical(project.path()));
    // Closes the dialog, so that it is not left open when the window goes.
    dialog->reject();
}

TEST_F(AgentPanelSessionTest, DroppedTextGoesIntoTheEditorOrWaitsBesideItWhenLarge)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    QQuickItem* editor = item(QStringLiteral("composerEditor"));
    ASSERT_NE(editor, nullptr);
    // Plays a whole drag: enter, move, drop. The target takes part from the enter event on, so a
    // lone drop event would reach nobody. The result tells whether the drop was accepted.
    const auto drop = [&](const QString& text) {
        QMimeData mime;
        mime.setText(text);
        const QPoint at = editor->mapToScene(QPointF(editor->width() / 2, editor->height() / 2)).toPoint();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &move);
        QDropEvent dropped(at, Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &dropped);
        serveEvents(50ms);
        return dropped.isAccepted();
    };

    EXPECT_TRUE(drop(QStringLiteral("a small snippet")));
    EXPECT_EQ(composerText(), QStringLiteral("a small snippet"));

    QString log;
    // Adds lines until the text has just passed the limit, whatever value that constant has.
    for (int line = 0; log.size() <= kLargePasteCharacters; ++line)
        log += QStringLiteral("line %1 of the build log\n").arg(line);
    EXPECT_TRUE(drop(log));
    EXPECT_EQ(composerText(), QStringLiteral("a small snippet")) << "the editor never holds the large text";
    EXPECT_EQ(visibleItems(QStringLiteral("pastedText")).size(), 1);
    EXPECT_TRUE(panel()->composer()->pastedTextLabel().startsWith(QStringLiteral("Pasted text")));
    screenshot(QStringLiteral("13-dropped-text"));

    // The middle button pastes the primary selection the same way, where the system has one.
    panel()->composer()->removePastedText();
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Not every platform has a primary selection; where there is none the test ends here, passed,
    // with the drop part checked.
    if (!clipboard->supportsSelection())
        return;
    clipboard->setText(log, QClipboard::Selection);
    const QPoint at = editor->mapToScene(QPointF(editor->width() / 2, editor->height() / 2)).toPoint();
    QTest::mouseClick(window, Qt::MiddleButton, Qt::NoModifier, at);
    serveEvents(50ms);
    EXPECT_EQ(composerText(), QStringLiteral("a small snippet"));
    // The earlier pasted text was removed first, so this one can only have come from the middle
    // click.
    EXPECT_EQ(visibleItems(QStringLiteral("pastedText")).size(), 1);
}

// In the narrowest panel a run_command row cuts its long first line, never the note that more
// lines follow it.
TEST_F(AgentPanelSessionTest, AToolRowKeepsItsMoreLinesNoteInTheNarrowestPanel)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    window->resize(900, 700); // the panel at its least width
    // A first line too long for the row, then two short ones, which makes the note say 2.
    const QByteArray arguments = QJsonDocument(QJsonObject{
        {"command", QStringLiteral("cd /home/user/projects/some-long-folder-name && ./configure --prefix=/opt/tools "
                                   "--enable-everything\nmake -j8\nmake install")}}).toJson(QJsonDocument::Compact);
    // The call is put into the transcript by hand, without a result and without a run, because
    // only the layout of its row matters.
    state->activeSession()->transcript()->append(Message::make(
        Role::assistant, content::Composite{std::nullopt, std::nullopt, {ToolCall{"call_long", "run_command", arguments}}}));
    ASSERT_TRUE(waitFor([&] { return visibleItems(QStringLiteral("toolMoreLines")).size() == 1; }));
    serveEvents(200ms);
    screenshot(QStringLiteral("14-narrow-tool-row"));

    QQuickItem* note = visibleItems(QStringLiteral("toolMoreLines")).first();
    QQuickItem* path = visibleItems(QStringLiteral("toolPath")).first();
    EXPECT_EQ(note->property("text").toString(), QStringLiteral("\u2026 2 more lines"));
    EXPECT_FALSE(note->property("truncated").toBool());
    // implicitWidth is what the text would take if it were free to, so a smaller width would mean
    // that it is being squeezed.
    EXPECT_GE(note->width(), note->property("implicitWidth").toDouble()) << "the note gets all the room it needs";
    EXPECT_TRUE(path->property("truncated").toBool()) << "the command's line gives way instead";
    const QQuickItem* agentColumn = item(QStringLiteral("agentColumn"));
    const qreal panelRight = agentColumn->mapToScene(QPointF(agentColumn->width(), 0)).x();
    EXPECT_LE(note->mapRectToScene(QRectF(0, 0, note->width(), note->height())).right(), panelRight - 12);
}

// A selection in a long reply outlives its text item: scrolled a long way off and back, it is
// shown again, and Ctrl+C copies it, also while it is off screen.
TEST_F(AgentPanelSessionTest, ASelectionSurvivesScrollingAwayAndCopies)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    QString reply;
    // About a thousand lines, so that the beginning lies far enough from the end for items to be
    // discarded in between.
    for (int line = 0; reply.size() < 60'000; ++line)
        reply += QStringLiteral("Line %1 of the long answer, which goes on to fill the panel.\n").arg(line);
    state->activeSession()->transcript()->append(Message::make(Role::assistant, content::Text{reply}));
    QQuickItem* list = item(QStringLiteral("transcript"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(waitFor([&] { return list->property("atYEnd").toBool() && !visibleItems(QStringLiteral("assistantText")).isEmpty(); }));
    serveEvents(300ms);

    // The text item in the middle of the view: drag across part of it.
    const QRectF view = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    QQuickItem* text = nullptr;
    for (QQuickItem* each : visibleItems(QStringLiteral("assistantText"))) {
        const QRectF box = each->mapRectToScene(QRectF(0, 0, each->width(), each->height()));
        // The box's own centre is used for x, so the test comes down to whether the middle line of
        // the view runs through this block.
        if (box.contains(QPointF(box.center().x(), view.center().y())))
            text = each;
    }
    ASSERT_NE(text, nullptr);
    // The item will be destroyed and made again; the key is how its successor is recognised.
    const QString textKey = text->property("selectionKey").toString();
    ASSERT_FALSE(textKey.isEmpty());
    const QPoint from = QPoint(int(view.left()) + 30, int(view.center().y()));
    const QPoint to = from + QPoint(40, 40);
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    // Eight moves of five pixels each way. A single jump might not be taken for a drag, and the
    // selection has to grow along the way.
    for (int step = 1; step <= 8; ++step)
        QTest::mouseMove(window, from + (to - from) * step / 8);
    QTest::mouseRelease(window, Qt::LeftButton, {}, to);
    serveEvents(100ms);
    for (QQuickItem* each : visibleItems(QStringLiteral("assistantText"))) {
        EXPECT_FALSE(each->property("text").toString().endsWith(u'\n'))
            << "the break between blocks is not laid out as an empty line";
    }
    const QString selected = text->property("selectedText").toString();
    // Makes sure that the drag really selected something; two empty strings would pass the
    // comparisons below.
    ASSERT_GT(selected.size(), 10);
    EXPECT_EQ(panel()->selection()->text(), selected);
    screenshot(QStringLiteral("15-selected"));

    // Far up: the text item goes; Ctrl+C still copies the selection.
    const QPointer<QQuickItem> selectedItem = text;
    // Switched off first, or the list might go back to its end instead of staying at the top.
    list->setProperty("followsEnd", false);
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    ASSERT_TRUE(waitFor([&] { return selectedItem.isNull(); })) << "the item far off screen is let go";
    // Emptied before each copy, so that the text found afterwards must come from this key press.
    QGuiApplication::clipboard()->clear();
    key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), selected);

    // Back down: the text made again shows the same selection, and copies it.
    const auto findByKey = [&]() -> QQuickItem* {
        for (QQuickItem* each : items(QStringLiteral("assistantText"))) {
            if (each->property("selectionKey").toString() == textKey)
                return each;
        }
        return nullptr;
    };
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    ASSERT_TRUE(waitFor([&] { return findByKey() != nullptr; }));
    serveEvents(100ms);
    EXPECT_EQ(findByKey()->property("selectedText").toString(), selected);
    screenshot(QStringLiteral("16-selection-back"));
    QGuiApplication::clipboard()->clear();
    key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), selected);

    // A click into another text ends it.
    QQuickItem* other = nullptr;
    for (QQuickItem* each : visibleItems(QStringLiteral("assistantText"))) {
        const QRectF box = each->mapRectToScene(QRectF(0, 0, each->width(), each->height()));
        // Has to overlap the view, because the click goes to a point in the window and could not
        // hit a text lying outside it.
        if (each->property("selectionKey").toString() != textKey && view.intersects(box))
            other = each;
    }
    // If one block fills the view there is no second text to click, and this last part is left
    // out.
    if (other) {
        click(other);
        EXPECT_FALSE(panel()->selection()->hasSelection());
        EXPECT_TRUE(findByKey()->property("selectedText").toString().isEmpty());
    }
}

// Ctrl+C with the focus in the composer copies the transcript's selection while nothing is
// selected in the composer, and the composer's own selection when there is one.
TEST_F(AgentPanelSessionTest, CopyFromTheComposerTakesTheTranscriptSelection)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    state->activeSession()->transcript()->append(
        Message::make(Role::assistant, content::Text{QStringLiteral("The answer names several files worth reading first.")}));
    ASSERT_TRUE(waitFor([&] {
        const auto shown = visibleItems(QStringLiteral("assistantText"));
        // Looks at the last text and its beginning, so the wait does not end on some other row.
        return !shown.isEmpty() && shown.last()->property("text").toString().startsWith(QStringLiteral("The answer"));
    }));
    serveEvents(200ms);
    QQuickItem* text = visibleItems(QStringLiteral("assistantText")).last();
    // The drag runs along the middle of the text, from two pixels inside its left edge to half its
    // width, in six steps.
    const QPointF from = text->mapToScene(QPointF(2, text->height() / 2));
    const QPointF to = text->mapToScene(QPointF(text->width() / 2, text->height() / 2));
    QTest::mousePress(window, Qt::LeftButton, {}, from.toPoint());
    for (int step = 1; step <= 6; ++step)
        QTest::mouseMove(window, (from + (to - from) * step / 6).toPoint());
    QTest::mouseRelease(window, Qt::LeftButton, {}, to.toPoint());
    serveEvents(100ms);
    const QString selected = panel()->selection()->text();
    ASSERT_GT(selected.size(), 3);

    // Moving the focus must not end the transcript's selection; the copy below relies on it still
    // being there.
    click(item(QStringLiteral("composerEditor")));
    ASSERT_TRUE(item(QStringLiteral("composerEditor"))->hasActiveFocus());
    QGuiApplication::clipboard()->clear();
    key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), selected);

    type(QStringLiteral("draft"));
    key(Qt::Key_A, Qt::ControlModifier);
    key(Qt::Key_C, Qt::ControlModifier);
    // The clipboard still held the transcript's text before this copy, so finding "draft" shows
    // that the composer's own selection took over.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("draft"));
}

// A long reply that streams makes text items only near the end it follows, not one per block.
TEST_F(AgentPanelSessionTest, ALongStreamingReplyMakesTextOnlyNearTheEnd)
{
    QStringList pieces;
    // 60 pieces of 25 lines make 1500 lines, many times what the view can show.
    for (int block = 0; block < 60; ++block) {
        QString piece;
        for (int line = 0; line < 25; ++line)
            piece += QStringLiteral("Block %1, line %2 of the streamed reply.\n").arg(block).arg(line);
        pieces << piece;
    }
    // Both replies stall after their text, so the panel is still in its streaming state while
    // items are counted.
    startSession({streamed({"The first words."}, 0, {}, true), streamed(pieces, 5, {}, true)});
    ASSERT_FALSE(HasFatalFailure());
    // A short text, with no block settled yet, shows at once.
    state->activeSession()->send(QStringLiteral("hi"));
    ASSERT_TRUE(waitFor([&] { return visibleItems(QStringLiteral("streamingText")).size() == 1; }))
        << "tail " << panel()->streaming()->tail().toStdString();
    EXPECT_EQ(visibleItems(QStringLiteral("streamingText")).first()->property("text").toString(),
              QStringLiteral("The first words."));
    panel()->stop();
    // Waits for the session to be free as well as for the status, so the next message is not sent
    // into a turn that is still winding down.
    ASSERT_TRUE(waitFor([&] { return status() != AgentStatus::Kind::streaming && !state->activeSession()->isBusy(); }));
    state->activeSession()->send(QStringLiteral("a long one"));
    ASSERT_TRUE(waitFor([&] {
        // Waits until nearly everything has arrived. The first piece is the shortest, since its
        // block number has one digit, so 59 times its length is reached shortly before the last
        // piece.
        return panel()->streaming()->blocks()->rowCount() >= 25
            && state->activeSession()->streamingText().size() >= 59 * pieces[0].size();
    }, 20s));
    QQuickItem* list = item(QStringLiteral("transcript"));
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(waitFor([&] { return list->property("atYEnd").toBool(); }, 2s)) << "keeps to the end";
    serveEvents(300ms);
    // Counted with items(), not visibleItems(): the cost lies in making an item, whether or not it
    // is shown.
    const int made = items(QStringLiteral("streamingBlock")).size();
    // Rules out zero, which would pass the upper bound with nothing displayed at all.
    EXPECT_GT(made, 0);
    EXPECT_LT(made, 12) << "of " << panel()->streaming()->blocks()->rowCount() << " settled blocks";
    screenshot(QStringLiteral("17-long-stream"));
    // The scripted reply never ends, so the turn is stopped here before the test is taken down.
    panel()->stop();
}

} // namespace
} // namespace qmtest
