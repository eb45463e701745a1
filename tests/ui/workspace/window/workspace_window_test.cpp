// The sidebar and the workspace in the real main window over a real AppState, a real git
// repository and a model server on 127.0.0.1 that the test scripts.
#include "app/app_qml.h"
#include "app/main_window_fixture.h"
#include "backends/scripted_http_server.h"
#include "support/git_repo.h"
#include "support/xvfb.h"
#include "../tab_text.h"
#include "ui/workspace/code_view_model.h"
#include "ui/workspace/sidebar_model.h"
#include "ui/workspace/workspace_model.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <atomic>
#include <csignal>
#include <functional>

namespace qmtest {
namespace {

using test::Reply;
using test::ScriptedHttpServer;

// The web view needs its engine set up before the application object exists.
const bool kWebEngineReady = [] {
    // Static initialisation runs this before main() starts, so no application object can exist
    // yet. The returned true only gives the constant a value to hold.
    QtWebEngineQuick::initialize();
    return true;
}();

// Wraps one delta in a chat completion chunk and frames it as a server-sent event. The finish
// reason is left out while it is empty, so a content chunk has no such key and only the closing
// chunk tells why the reply ended.
QByteArray sseEvent(const QJsonObject& delta, const QString& finish = {})
{
    QJsonObject choice{{"index", 0}, {"delta", delta}};
    if (!finish.isEmpty())
        choice.insert("finish_reason", finish);
    const QJsonObject event{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"model", "coder"},
                            {"choices", QJsonArray{choice}}};
    // The compact form keeps the JSON on one line, which the framing needs: a line break inside it
    // would end the data field early. The empty line at the end closes the event.
    return "data: " + QJsonDocument(event).toJson(QJsonDocument::Compact) + "\n\n";
}

// A streamed reply that asks to write `content` to `path`.
Reply writeFileReply(const QString& path, const QString& content)
{
    // The arguments are a JSON text carried as a string inside the outer JSON, so they are encoded
    // twice. A line break in the content becomes \n here, and its backslash is escaped again when
    // sseEvent writes the whole chunk.
    const QString args = QString::fromUtf8(QJsonDocument(QJsonObject{{"path", path}, {"content", content}}).toJson(QJsonDocument::Compact));
    const QJsonObject call{{"index", 0}, {"id", "call_" + path}, {"type", "function"},
                           {"function", QJsonObject{{"name", "write_file"}, {"arguments", args}}}};
    Reply reply = Reply::eventStream();
    // The whole call goes out in one chunk. The finish reason follows in a chunk with an empty
    // delta, and the [DONE] marker ends the stream after that.
    reply.chunk(sseEvent(QJsonObject{{"tool_calls", QJsonArray{call}}}));
    reply.chunk(sseEvent(QJsonObject{}, QStringLiteral("tool_calls")));
    return reply.chunk("data: [DONE]\n\n").endChunks();
}

// A streamed reply of plain text that asks for no tool. Its finish reason is "stop" where
// writeFileReply has "tool_calls", so the agent's turn can end here.
Reply textReply(const QString& text)
{
    Reply reply = Reply::eventStream();
    reply.chunk(sseEvent(QJsonObject{{"content", text}}));
    reply.chunk(sseEvent(QJsonObject{}, QStringLiteral("stop")));
    return reply.chunk("data: [DONE]\n\n").endChunks();
}

// The answer to any GET request. The id is the model name that sseEvent puts into its chunks, and
// the listed capabilities include tools because the tests need write_file calls.
const char kModels[] = R"({"object":"list","data":[{"id":"coder","object":"model","capabilities":["chat","tools"]}]})";

// Sets up a small git project and drives the window over it. A test first writes its extra files,
// then starts its server, then calls showWindow with the port, as the port goes into the settings
// the window is loaded with. Choosing the manual backend afterwards starts the session that opens
// the project.
class WorkspaceWindowTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        AppStateFixture::SetUp();
        // The page has no margin and one flat background, so a single pixel of the preview tells
        // which version is on screen: #22aa66 for this one, #aa2266 for the one the model writes.
        project.write(QStringLiteral("index.html"),
                      "<!doctype html><html><body style=\"margin:0;background:#22aa66\"><h1>Hello</h1></body></html>\n");
        project.write(QStringLiteral("src/app.py"), "print('hi')\n");
        project.write(QStringLiteral("README.md"), "# Notes\n");
        // The branch name is checked later against the sidebar's model and its branch label.
        ASSERT_TRUE(makeGitRepository(project.path(), QStringLiteral("main")));
    }

    // The model: first a new page, then a note (a relative path), then a closing text.
    Reply answer(const test::RecordedRequest& request)
    {
        // Model list requests are answered before the counter is touched, so however many of them
        // arrive, they don't shift the script of the POST requests.
        if (request.method == "GET")
            return Reply::status(200, kModels);
        // One user message can use up several steps, because the result of a tool call goes back
        // to the model in a further POST. In the first test the message gets the page, the
        // accepted write gets the note, and the rejected one gets "Done.".
        switch (m_posts++) {
        case 0:
            return writeFileReply(QStringLiteral("index.html"),
                                  QStringLiteral("<!doctype html><html><body style=\"margin:0;background:#aa2266\"><h1>Changed</h1></body></html>\n"));
        case 1:
            return writeFileReply(QStringLiteral("notes/todo.txt"), QStringLiteral("later\n"));
        default:
            return textReply(QStringLiteral("Done."));
        }
    }

    // Writes settings that name the scripted server and the project, loads the window with them
    // and looks up the two models the tests read. The settings must be on disk before the window
    // is loaded.
    void showWindow(quint16 port)
    {
        AppSettings settings = networkSettings();
        settings.manualBackendHost = QStringLiteral("127.0.0.1");
        settings.manualBackendPort = port;
        settings.lastProjectPath = project.path();
        writeSettings(settings);
        loadMainWindow();
        // A fatal assertion inside loadMainWindow only leaves that function, so its failure has to
        // be checked here before the window pointer is used.
        if (HasFatalFailure())
            return;
        sidebar = window->findChild<SidebarModel*>(QStringLiteral("sidebarModel"));
        workspace = window->findChild<WorkspaceModel*>(QStringLiteral("workspaceModel"));
        ASSERT_TRUE(sidebar && workspace);
    }

    // Searches the window's QObject children by object name and gives null when there is no match.
    // It fits models and fixed items; items that are only reachable through the visual tree, such
    // as list delegates, need findItem.
    template<class T = QObject>
    T* find(const QString& name) const
    {
        return window->findChild<T*>(name);
    }

    // Serves events for a moment first so that pending changes get painted. The picture goes into
    // a folder beside the test program, and a later run replaces a picture of the same name.
    void screenshot(const QString& name)
    {
        serveEvents(150ms);
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(folder);
        const QImage image = window->grabWindow();
        EXPECT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    // The names of the tree's current rows from top to bottom, without their depth. Rows inside an
    // opened folder follow it directly, so opening or closing a folder changes this list.
    QStringList treeNames() const
    {
        QStringList names;
        for (int row = 0; row < sidebar->tree()->rowCount(); ++row)
            names << sidebar->tree()->rowAt(row).name;
        return names;
    }

    // The tab strip in the short form of describeTabs: "app.py ~index.html*" means a file tab
    // followed by the active diff tab.
    QString tabs() const { return describeTabs(*workspace->tabs()); }

    QUrl fileUrl(const QString& name) const { return QUrl::fromLocalFile(project.filePath(name)); }

    // The colour in the middle of the preview as the window shows it; invalid without a preview.
    QColor previewColour()
    {
        auto* preview = find<QQuickItem>(QStringLiteral("webPreview"));
        if (!preview)
            return {};
        // The sample is centred across the width but taken 20 units above the lower edge, where
        // the test pages show bare background and no heading or field.
        const QPointF centre = preview->mapToScene(QPointF(preview->width() / 2, preview->height() - 20));
        const QImage image = window->grabWindow();
        // The grabbed image is in device pixels while scene positions are not. With a window 800
        // wide and an image 1600 wide the scale is 2, and the point (400, 300) is read at pixel
        // (800, 600).
        const qreal scale = image.width() / qreal(window->width());
        return image.pixelColor(int(centre.x() * scale), int(centre.y() * scale));
    }

    // Polls for an exact colour match. A timeout gives false and not a test failure, so the caller
    // can skip the test where no web page can be shown.
    bool waitForPreviewColour(const QColor& colour)
    {
        return waitFor([&] { return previewColour() == colour; }, 15s);
    }

    // The item of that name among everything the window shows (list delegates included).
    static QQuickItem* findItem(QQuickItem* root, const QString& name)
    {
        // Depth first through the visual children, with the root itself tested before them. The
        // first match wins, whether it is visible or not, so callers that care about visibility
        // check it themselves.
        if (root->objectName() == name)
            return root;
        for (QQuickItem* child : root->childItems()) {
            if (QQuickItem* found = findItem(child, name))
                return found;
        }
        return nullptr;
    }

    // The texts of every shown item of that name, in the window's item order.
    QStringList shownTexts(const QString& name) const
    {
        QStringList texts;
        // A std::function is used because the lambda calls itself by name. Hidden items are left
        // out of the result, yet their children are still walked; those count as hidden too, since
        // visibility in Qt Quick is inherited from the parent.
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (item->objectName() == name && item->isVisible())
                texts << item->property("text").toString();
            for (QQuickItem* child : item->childItems())
                walk(child);
        };
        walk(window->contentItem());
        return texts;
    }

    // Clicks the middle of the named item as a person would.
    void click(const QString& name)
    {
        QQuickItem* item = findItem(window->contentItem(), name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        // The click goes to the window at a scene position and not to the item directly, so an
        // item covered by another one would not receive it.
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }

    TempDir project;
    // Counts the POST requests answered so far. It is atomic so that the count holds even when the
    // handler runs on another thread.
    std::atomic<int> m_posts = 0;
    // Both models are found among the window's children and belong to it. They are null until
    // showWindow has run.
    SidebarModel* sidebar = nullptr;
    WorkspaceModel* workspace = nullptr;
};

// One long path through the workspace in which each stage starts from the tabs the previous one
// left, so steps can't be reordered or removed without changing the later expectations.
TEST_F(WorkspaceWindowTest, ProjectTreeSearchFilesPreviewAndPendingChanges)
{
    ScriptedHttpServer server([this](const test::RecordedRequest& request) { return answer(request); });
    ASSERT_TRUE(server.isListening());
    showWindow(server.port());
    // The last project path is already in the settings, yet no project shows until a backend has
    // been chosen and a session exists.
    EXPECT_EQ(sidebar->mainArea(), SidebarModel::MainArea::NoProject);
    screenshot(QStringLiteral("workspace-01-start"));

    // A session on the project folder opens the project: the tree and the branch.
    state->chooseManualBackend();
    ASSERT_TRUE(waitFor([&] { return state->activeSession() != nullptr; }));
    ASSERT_EQ(state->activeSession()->projectPath(), project.path());
    ASSERT_TRUE(waitFor([&] { return sidebar->mainArea() == SidebarModel::MainArea::Tree; }));
    // The row app.py comes after src because that folder starts out opened.
    EXPECT_EQ(treeNames(), (QStringList{"README.md", "index.html", "src", "app.py"}));
    ASSERT_TRUE(waitFor([&] { return sidebar->branch() == QStringLiteral("main"); }));
    EXPECT_EQ(find(QStringLiteral("branchText"))->property("text").toString(), QStringLiteral("main"));
    screenshot(QStringLiteral("workspace-02-tree"));

    // Search as you type, then back to the tree.
    QObject* searchField = find(QStringLiteral("searchField"));
    ASSERT_NE(searchField, nullptr);
    // No events are served between the two texts, so the second replaces the first at once, as
    // with fast typing. The area changes to the hits immediately, while the rows arrive later and
    // have to be waited for.
    searchField->setProperty("text", QStringLiteral("ap"));
    searchField->setProperty("text", QStringLiteral("app"));
    EXPECT_EQ(sidebar->mainArea(), SidebarModel::MainArea::Hits);
    ASSERT_TRUE(waitFor([&] { return sidebar->hits()->rowCount() == 1; }));
    screenshot(QStringLiteral("workspace-03-search"));
    // The hit is picked while the search still holds it; clearing the field first would leave the
    // hits view.
    sidebar->pick(sidebar->hits()->hits().front().url);
    searchField->setProperty("text", QString());
    EXPECT_EQ(sidebar->mainArea(), SidebarModel::MainArea::Tree);
    EXPECT_EQ(tabs(), QStringLiteral("app.py*"));
    auto* code = find<CodeViewModel>(QStringLiteral("codeViewModel"));
    ASSERT_NE(code, nullptr);
    ASSERT_TRUE(waitFor([&] { return code->text() == QStringLiteral("print('hi')\n"); }));
    screenshot(QStringLiteral("workspace-04-code"));

    // The page opens in its preview.
    sidebar->pick(fileUrl(QStringLiteral("index.html")));
    EXPECT_EQ(tabs(), QStringLiteral("app.py index.html*"));
    // Looked up afresh after the tab change, so the test does not rely on the earlier view model
    // still being the one in use.
    code = find<CodeViewModel>(QStringLiteral("codeViewModel"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->mode(), CodeViewModel::Mode::Preview);
    const bool rendered = waitForPreviewColour(QColor(0x22, 0xaa, 0x66));
    screenshot(QStringLiteral("workspace-05-preview"));
    if (!rendered) {
        // The second run has three outcomes: no value means it could not be made and the test is
        // skipped, false fails this test, and true lets it pass. In each case the remaining steps
        // are not run here.
        const std::optional<bool> underXvfb = passesUnderXvfb();
        if (!underXvfb) {
            GTEST_SKIP() << "SKIPPED LOUDLY: the web preview could not be shown here, neither on the offscreen "
                            "platform nor under Xvfb (xvfb-run missing or failing to start); nothing was checked "
                            "past the preview";
        }
        EXPECT_TRUE(*underXvfb) << "the whole test, run again under Xvfb because the offscreen platform showed no page";
        return;
    }

    // The agent asks to change the page: a diff tab in its place at the right end.
    state->activeSession()->send(QStringLiteral("Make the page red."));
    ASSERT_TRUE(waitFor([&] { return workspace->activeKind() == WorkspaceModel::ContentKind::Diff; }));
    // The diff has taken over the tab of index.html: there are still two tabs, not three.
    EXPECT_EQ(tabs(), QStringLiteral("app.py ~index.html*"));
    ASSERT_TRUE(waitFor([&] { return workspace->diffRows()->isReady() && workspace->diffRows()->rowCount() == 3; }));
    screenshot(QStringLiteral("workspace-06-diff"));

    // Accept in the tab: the file is written, the tab shows the file again, the preview follows.
    const qint64 writes = state->fileWriteCount();
    click(QStringLiteral("acceptButton"));
    ASSERT_TRUE(waitFor([&] { return state->fileWriteCount() == writes + 1; }));
    EXPECT_EQ(tabs(), QStringLiteral("app.py index.html*"));
    EXPECT_TRUE(TempDir::read(project.filePath(QStringLiteral("index.html"))).contains("#aa2266"));
    EXPECT_TRUE(waitForPreviewColour(QColor(0xaa, 0x22, 0x66)));
    screenshot(QStringLiteral("workspace-07-accepted"));

    // The next change names its file relative to the project; Reject leaves the disk alone.
    ASSERT_TRUE(waitFor([&] { return tabs() == QStringLiteral("app.py index.html ~todo.txt*"); }));
    EXPECT_EQ(workspace->activeUrl(), fileUrl(QStringLiteral("notes/todo.txt")));
    screenshot(QStringLiteral("workspace-08-second-change"));
    click(QStringLiteral("rejectButton"));
    ASSERT_TRUE(waitFor([&] { return tabs() == QStringLiteral("app.py index.html todo.txt*"); }));
    // The session is idle only once the model's closing text has been handled. Checking the disk
    // after that also catches a write that would come late.
    ASSERT_TRUE(waitFor([&] { return !state->activeSession()->isBusy(); }));
    EXPECT_FALSE(QFile::exists(project.filePath(QStringLiteral("notes/todo.txt"))));
    code = find<CodeViewModel>(QStringLiteral("codeViewModel"));
    ASSERT_NE(code, nullptr);
    ASSERT_TRUE(waitFor([&] { return !code->isLoading(); }));
    EXPECT_EQ(code->text(), QStringLiteral("[Binary or unreadable]")); // the file was never made
    screenshot(QStringLiteral("workspace-09-rejected"));

    // Closing the active tab shows the rightmost one; closing all shows the placeholder.
    click(QStringLiteral("closeTab:todo.txt"));
    ASSERT_TRUE(waitFor([&] { return tabs() == QStringLiteral("app.py index.html*"); }));
    // Each click looks up its close button by file name, so it does not matter that the tabs move
    // when a neighbour goes.
    click(QStringLiteral("closeTab:index.html"));
    click(QStringLiteral("closeTab:app.py"));
    ASSERT_TRUE(waitFor([&] { return tabs().isEmpty(); }));
    EXPECT_EQ(workspace->activeKind(), WorkspaceModel::ContentKind::Placeholder);
    // Picking the file still held as opened brings its tab back.
    sidebar->pick(fileUrl(QStringLiteral("index.html")));
    EXPECT_EQ(tabs(), QStringLiteral("index.html*"));
    screenshot(QStringLiteral("workspace-10-reopened"));
}

// The tree, the search hits, the tabs and the Code/Preview switch work from the keyboard: Tab on
// from the search field, the arrows
// move, Return opens a file or opens and closes a folder, Right and Left open and close one.
TEST_F(WorkspaceWindowTest, TheSidebarTheTabsAndTheSwitchWorkFromTheKeyboard)
{
    ScriptedHttpServer server([this](const test::RecordedRequest& request) { return answer(request); });
    ASSERT_TRUE(server.isListening());
    showWindow(server.port());
    state->chooseManualBackend();
    ASSERT_TRUE(waitFor([&] { return sidebar->mainArea() == SidebarModel::MainArea::Tree; }));
    ASSERT_EQ(treeNames(), (QStringList{"README.md", "index.html", "src", "app.py"}));
    // Events are served after every key so that focus changes and model updates have taken effect
    // before the next key or check.
    const auto key = [this](Qt::Key code) {
        QTest::keyClick(window, code);
        serveEvents(30ms);
    };

    QQuickItem* searchField = findItem(window->contentItem(), QStringLiteral("searchField"));
    ASSERT_NE(searchField, nullptr);
    searchField->forceActiveFocus();
    key(Qt::Key_Tab);
    QQuickItem* tree = findItem(window->contentItem(), QStringLiteral("fileTreeList"));
    ASSERT_NE(tree, nullptr);
    ASSERT_TRUE(tree->hasActiveFocus());
    // The first row is current when the list gets the focus, so Return opens README.md. The focus
    // stays in the tree, and two steps down from row 0 reach src at row 2.
    key(Qt::Key_Return);
    EXPECT_EQ(tabs(), QStringLiteral("README.md*"));
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    EXPECT_EQ(treeNames(), (QStringList{"README.md", "index.html", "src"}));
    key(Qt::Key_Right);
    EXPECT_EQ(treeNames(), (QStringList{"README.md", "index.html", "src", "app.py"}));
    key(Qt::Key_Left);
    EXPECT_EQ(treeNames(), (QStringList{"README.md", "index.html", "src"}));
    screenshot(QStringLiteral("workspace-keyboard-tree"));

    searchField->forceActiveFocus();
    // Real key presses this time, not a change of the text property, so they only arrive if the
    // search field has the focus.
    for (const char c : {'a', 'p', 'p'})
        QTest::keyClick(window, c);
    ASSERT_TRUE(waitFor([&] { return sidebar->hits()->rowCount() == 1; }));
    key(Qt::Key_Tab);
    QQuickItem* hits = findItem(window->contentItem(), QStringLiteral("searchHitsList"));
    ASSERT_NE(hits, nullptr);
    ASSERT_TRUE(hits->hasActiveFocus());
    // The folder src was left closed above, yet the search still finds app.py inside it. Its tab
    // is added after README.md.
    key(Qt::Key_Return);
    EXPECT_EQ(tabs(), QStringLiteral("README.md app.py*"));

    // On to the tab strip: Return shows a tab, Delete closes it.
    key(Qt::Key_Tab);
    // Return acts on the first tab, which makes README.md active without changing the order.
    // Delete then closes it, and app.py is the tab that remains.
    key(Qt::Key_Return);
    EXPECT_EQ(tabs(), QStringLiteral("README.md* app.py"));
    key(Qt::Key_Delete);
    EXPECT_EQ(tabs(), QStringLiteral("app.py*"));

    // A page's Code/Preview switch takes Left and Right.
    sidebar->pick(fileUrl(QStringLiteral("index.html")));
    auto* code = find<CodeViewModel>(QStringLiteral("codeViewModel"));
    ASSERT_NE(code, nullptr);
    ASSERT_EQ(code->mode(), CodeViewModel::Mode::Preview);
    QQuickItem* modeSwitch = findItem(window->contentItem(), QStringLiteral("modeSwitch"));
    ASSERT_NE(modeSwitch, nullptr);
    // The Tab focus reason gives the switch its focus as if the user had reached it with the Tab
    // key.
    modeSwitch->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Left);
    EXPECT_EQ(code->mode(), CodeViewModel::Mode::Code);
    key(Qt::Key_Right);
    EXPECT_EQ(code->mode(), CodeViewModel::Mode::Preview);
}

// Tab and Shift+Tab leave the web preview for the window's other controls, also from a page with
// fields and links of its own, which would otherwise keep the keyboard going round the page.
TEST_F(WorkspaceWindowTest, TabLeavesTheWebPreview)
{
    // An input, a link and a text area give the page three focus stops of its own. The background
    // is the colour the wait below looks for.
    project.write(QStringLiteral("form.html"),
                  "<!doctype html><html><body style=\"margin:0;background:#22aa66\"><input id=\"name\">"
                  "<a href=\"#more\">more</a><textarea></textarea></body></html>\n");
    ScriptedHttpServer server([this](const test::RecordedRequest& request) { return answer(request); });
    ASSERT_TRUE(server.isListening());
    showWindow(server.port());
    state->chooseManualBackend();
    ASSERT_TRUE(waitFor([&] { return sidebar->mainArea() == SidebarModel::MainArea::Tree; }));
    sidebar->pick(fileUrl(QStringLiteral("form.html")));
    if (!waitForPreviewColour(QColor(0x22, 0xaa, 0x66)))
        GTEST_SKIP() << "SKIPPED LOUDLY: the web preview could not be shown on this platform";
    auto* web = find<QQuickItem>(QStringLiteral("webPreview"));
    ASSERT_NE(web, nullptr);
    const auto focusName = [&] {
        QQuickItem* focus = window->activeFocusItem();
        return focus ? QString::fromLatin1(focus->metaObject()->className()) + u' ' + focus->objectName()
                     : QStringLiteral("(none)");
    };
    // The keyboard focus may sit on an item inside the web view and not on the view itself, so its
    // descendants count as well.
    const auto focusInPreview = [&] {
        QQuickItem* focus = window->activeFocusItem();
        return focus && (focus == web || web->isAncestorOf(focus));
    };

    // One round for Tab and one for Shift+Tab. Each starts with a new click into the page, because
    // the round before has moved the focus out, and a single key press must be enough to leave.
    for (const Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
        click(QStringLiteral("webPreview"));
        ASSERT_TRUE(waitFor([&] { return focusInPreview(); })) << "a click puts the keyboard into the page";
        QTest::keyClick(window, Qt::Key_Tab, modifiers);
        // The page's own process hands the focus back, whenever it gets to run.
        EXPECT_TRUE(waitFor([&] { return !focusInPreview(); })) << (modifiers ? "Shift+Tab" : "Tab")
                                                                 << " left the focus on " << focusName().toStdString();
    }
}

// Rows eight folders deep need more than the sidebar's width: the tree scrolls sideways, and at
// its right end the deepest name is shown whole inside the sidebar.
TEST_F(WorkspaceWindowTest, ADeepNameStaysReadableInTheNarrowSidebar)
{
    const QString deepName = QStringLiteral("deepest-settings.json");
    project.write(QStringLiteral("a/b/c/d/e/f/g/h/") + deepName, "{}\n");
    const QString longName = QStringLiteral("a_top_level_file_with_a_name_longer_than_the_sidebar.txt");
    project.write(longName, "x\n");
    ScriptedHttpServer server([this](const test::RecordedRequest& request) { return answer(request); });
    ASSERT_TRUE(server.isListening());
    showWindow(server.port());
    state->chooseManualBackend();
    ASSERT_TRUE(waitFor([&] { return sidebar->mainArea() == SidebarModel::MainArea::Tree; }));
    // The wait also shows that the whole chain of folders starts out opened, since the deepest
    // file has a row without any click.
    ASSERT_TRUE(waitFor([&] { return treeNames().contains(deepName); }));
    auto* list = qobject_cast<QQuickItem*>(findItem(window->contentItem(), QStringLiteral("fileTreeList")));
    ASSERT_NE(list, nullptr);
    serveEvents(200ms);
    EXPECT_GT(list->property("contentWidth").toDouble(), list->width());
    screenshot(QStringLiteral("workspace-deep-01-start"));
    // Finds a row's name item by its shown text and searches below the list only, so the same name
    // elsewhere in the window is not picked up.
    const auto nameItem = [&](const QString& text) {
        QQuickItem* found = nullptr;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (item->objectName() == u"treeRowName" && item->property("text").toString() == text)
                found = item;
            for (QQuickItem* child : item->childItems())
                walk(child);
        };
        walk(list);
        return found;
    };
    // The visible area of the list in scene coordinates. Scrolling moves the rows but not the list
    // itself, so this rectangle also serves for the check after the drag.
    const QRectF shown = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    // A long name at the top is cut where the sidebar ends, with its ellipsis in view.
    QQuickItem* top = nameItem(longName);
    ASSERT_NE(top, nullptr);
    // Both checks are needed: a name could be shortened and still end beyond the sidebar, where
    // its ellipsis would be out of view.
    EXPECT_TRUE(top->property("truncated").toBool());
    EXPECT_LE(top->mapRectToScene(QRectF(0, 0, top->width(), top->height())).right(), shown.right());

    // Drags the horizontal scroll bar to its right end, as a person would.
    QQuickItem* bar = findItem(window->contentItem(), QStringLiteral("treeHorizontalBar"));
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->isVisible());
    // The press lands 8 units from the bar's left end, on the handle while the list is unscrolled.
    // The target lies 40 units past the right end, so the drag reaches the end whatever the
    // handle's width.
    const QPoint from = bar->mapToScene(QPointF(8, bar->height() / 2)).toPoint();
    const QPoint to = bar->mapToScene(QPointF(bar->width() + 40, bar->height() / 2)).toPoint();
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    // Intermediate moves make this a drag and not a jump. For a distance of 200 the steps land at
    // 20, 40 and so on, and the tenth lands exactly on the target.
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(window, from + (to - from) * step / 10);
    QTest::mouseRelease(window, Qt::LeftButton, {}, to);
    serveEvents(200ms);
    screenshot(QStringLiteral("workspace-deep-02-scrolled"));

    // Looked up only after scrolling, because a list may create and drop its row items as the view
    // moves.
    QQuickItem* name = nameItem(deepName);
    ASSERT_NE(name, nullptr);
    EXPECT_FALSE(name->property("truncated").toBool());
    // The box uses the width of the painted text, as the item itself can be wider or narrower than
    // its name.
    const QRectF box = name->mapRectToScene(QRectF(0, 0, name->property("contentWidth").toDouble(), name->height()));
    EXPECT_GE(box.left(), shown.left());
    EXPECT_LE(box.right(), shown.right()) << "the name ends inside the sidebar";
}

// A right-to-left override in a file name would show "evil\u202etxt.exe" as "evilexe.txt": the
// tree, the search hits, the tabs and the diff bar write such marks out, as approval cards do.
TEST_F(WorkspaceWindowTest, BidirectionalMarksInFileNamesAreShownWrittenOut)
{
    // The marks are built from their code points, so that this source holds no invisible
    // characters that would reorder its own text.
    const QString rlo = QString(QChar(0x202e));
    const QString evil = QStringLiteral("evil") + rlo + QStringLiteral("txt.exe");
    // The doubled backslash makes this a plain backslash followed by u202e, six visible characters
    // in place of the one mark.
    const QString evilShown = QStringLiteral("evil\\u202etxt.exe");
    const QString changed = QStringLiteral("note") + QChar(0x2067) + QStringLiteral("gpj.sh");
    const QString changedShown = QStringLiteral("note\\u2067gpj.sh");
    project.write(evil, "echo hi\n");
    // This test has its own script because the file name to write differs. The counter is declared
    // before the server, so it outlives the handler that refers to it.
    std::atomic<int> posts = 0;
    ScriptedHttpServer server([&](const test::RecordedRequest& request) {
        if (request.method == "GET")
            return Reply::status(200, kModels);
        return posts++ == 0 ? writeFileReply(changed, QStringLiteral("rm -rf ~\n")) : textReply(QStringLiteral("Done."));
    });
    ASSERT_TRUE(server.isListening());
    showWindow(server.port());
    state->chooseManualBackend();
    // The model keeps the real name with its mark, which is needed to open the file. Only the text
    // of the shown items is written out, so the two waits look for different strings.
    ASSERT_TRUE(waitFor([&] { return sidebar->mainArea() == SidebarModel::MainArea::Tree && treeNames().contains(evil); }));
    ASSERT_TRUE(waitFor([&] { return shownTexts(QStringLiteral("treeRowName")).contains(evilShown); }))
        << shownTexts(QStringLiteral("treeRowName")).join(u' ').toStdString();

    QObject* searchField = find(QStringLiteral("searchField"));
    ASSERT_NE(searchField, nullptr);
    searchField->setProperty("text", QStringLiteral("evil"));
    ASSERT_TRUE(waitFor([&] { return shownTexts(QStringLiteral("hitName")) == QStringList{evilShown}; }))
        << shownTexts(QStringLiteral("hitName")).join(u' ').toStdString();
    searchField->setProperty("text", QString());

    sidebar->pick(fileUrl(evil));
    ASSERT_TRUE(waitFor([&] { return shownTexts(QStringLiteral("tabTitle")) == QStringList{evilShown}; }))
        << shownTexts(QStringLiteral("tabTitle")).join(u' ').toStdString();

    state->activeSession()->send(QStringLiteral("Add a note."));
    ASSERT_TRUE(waitFor([&] { return workspace->activeKind() == WorkspaceModel::ContentKind::Diff; }));
    // The first tab is the opened file and the second the diff, so both kinds of tab are checked
    // for written-out names.
    ASSERT_TRUE(waitFor([&] { return shownTexts(QStringLiteral("tabTitle")) == QStringList({evilShown, changedShown}); }))
        << shownTexts(QStringLiteral("tabTitle")).join(u' ').toStdString();
    EXPECT_EQ(shownTexts(QStringLiteral("diffPath")), QStringList{changedShown});
    screenshot(QStringLiteral("workspace-bidi-names"));
    click(QStringLiteral("rejectButton"));
    ASSERT_TRUE(waitFor([&] { return !state->activeSession()->isBusy(); }));
    EXPECT_FALSE(QFile::exists(project.filePath(changed)));
}

// Ends the preview's render process from outside and checks that the window reports it, keeps
// working and can show the page again.
TEST_F(WorkspaceWindowTest, APreviewWhoseRendererEndsSaysSoAndTheWindowGoesOn)
{
    ScriptedHttpServer server([this](const test::RecordedRequest& request) { return answer(request); });
    ASSERT_TRUE(server.isListening());
    showWindow(server.port());
    state->chooseManualBackend();
    ASSERT_TRUE(waitFor([&] { return sidebar->mainArea() == SidebarModel::MainArea::Tree; }));
    sidebar->pick(fileUrl(QStringLiteral("index.html")));
    if (!waitForPreviewColour(QColor(0x22, 0xaa, 0x66)))
        GTEST_SKIP() << "SKIPPED LOUDLY: the web preview could not be shown on this platform";

    // The system ends the page's renderer, as it does to a page that takes all memory.
    auto* web = find<QQuickItem>(QStringLiteral("webPreview"));
    ASSERT_NE(web, nullptr);
    const qint64 pid = web->property("renderProcessPid").toLongLong();
    // This guards the call below: kill() with 0 would signal the test's own process group, and
    // with -1 every process it may signal.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    QQuickItem* reason = nullptr;
    const bool said = waitFor([&] {
        // The item is looked up again in every round, since it may not exist until the window has
        // noticed the end of the process.
        reason = findItem(window->contentItem(), QStringLiteral("previewProblem"));
        return reason && reason->isVisible() && reason->property("text").toString().contains("(it may have run out of memory)");
    });
    ASSERT_TRUE(said) << pid << " " << (reason ? reason->property("text").toString().toStdString() : "no item")
                      << " " << (reason && reason->isVisible());
    screenshot(QStringLiteral("workspace-11-renderer-ended"));

    // The rest of the window goes on, and the page shows again in a new preview.
    auto* code = find<CodeViewModel>(QStringLiteral("codeViewModel"));
    ASSERT_NE(code, nullptr);
    // Going to the code and back is what brings up a new preview. The wait in between shows that
    // the file's text is still available after the renderer has gone.
    code->setMode(CodeViewModel::Mode::Code);
    ASSERT_TRUE(waitFor([&] { return code->text().contains("#22aa66"); }));
    code->setMode(CodeViewModel::Mode::Preview);
    EXPECT_TRUE(waitForPreviewColour(QColor(0x22, 0xaa, 0x66)));
    screenshot(QStringLiteral("workspace-12-shown-again"));
}

} // namespace
} // namespace qmtest
