// The real main window over a real AppState, on the offscreen platform with the software renderer.
#include "app/app_qml.h"
#include "app/source_menu_entry_list.h"

#include "main_window_fixture.h"
#include "backends/scripted_http_server.h"
#include "model/sqlite_db.h"

#include <QDir>
#include <QQmlError>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>

namespace qmtest {
namespace {

using Kind = DiscoveredBackend::Kind;
using test::Reply;
using test::ScriptedHttpServer;

// An OpenAI-compatible model listing.
QByteArray modelsBody(const QStringList& ids)
{
    QByteArray body = R"({"object":"list","data":[)";
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (i > 0)
            body += ',';
        body += R"({"id":")" + ids[i].toUtf8() + R"(","object":"model"})";
    }
    return body + "]}";
}

class MainWindowTest : public MainWindowFixture {
protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void showWindow()
    {
        loadMainWindow();
    }

    template<class T = QObject>
    T* find(const char* name) const
    {
        return window->findChild<T*>(QString::fromLatin1(name));
    }

    QString menuTitle() const { return find("sourceMenuTitle")->property("text").toString(); }

    // Opens the toolbar menu and returns the texts of its entries (dividers as "—").
    QStringList openMenu()
    {
        QObject* button = find("sourceModelMenu");
        QObject* popup = find("sourceModelMenuPopup");
        EXPECT_TRUE(button && popup);
        if (!button || !popup)
            return {};
        if (!popup->property("visible").toBool())
            QMetaObject::invokeMethod(button, "clicked");
        EXPECT_TRUE(waitFor([&] { return popup->property("opened").toBool(); }));
        QStringList texts;
        const QAbstractItemModel* rows = menuRows();
        for (int i = 0; rows && i < rows->rowCount(); ++i) {
            const QModelIndex at = rows->index(i, 0);
            texts << (at.data(SourceMenuEntryList::KindRole) == "divider"
                          ? QStringLiteral("—")
                          : at.data(SourceMenuEntryList::TextRole).toString());
        }
        return texts;
    }

    // The rows the open menu's list shows.
    QAbstractItemModel* menuRows() const
    {
        auto* list = find("sourceModelMenuList");
        return list ? list->property("model").value<QAbstractItemModel*>() : nullptr;
    }

    // The open menu's item for an entry, scrolled into sight.
    QQuickItem* menuItem(int index) const
    {
        auto* list = find("sourceModelMenuList");
        if (!list)
            return nullptr;
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 2 /* Contain */));
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, index));
        return item;
    }

    void closeMenu() { QMetaObject::invokeMethod(find("sourceModelMenuPopup"), "close"); }

    // Saves what the window shows under the build folder, for a person to look at.
    void screenshot(const QString& name)
    {
        serveEvents(100ms);
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(folder);
        const QImage image = window->grabWindow();
        EXPECT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    QObject* agentColumnContent() const
    {
        auto* loader = find<QQuickItem>("agentColumn");
        return loader ? loader->property("item").value<QObject*>() : nullptr;
    }

};

// Every item of that name at or below `root`, visual children included, in order.
void collectItems(QQuickItem* root, const QString& name, QList<QQuickItem*>& out)
{
    if (!root)
        return;
    if (root->objectName() == name)
        out << root;
    for (QQuickItem* child : root->childItems())
        collectItems(child, name, out);
}

QList<QQuickItem*> itemsNamed(QObject* root, const QString& name)
{
    QList<QQuickItem*> out;
    collectItems(qobject_cast<QQuickItem*>(root), name, out);
    return out;
}

const QString kDivider = QStringLiteral("—");

TEST_F(MainWindowTest, NoModel)
{
    writeSettings(networkSettings());
    showWindow();
    EXPECT_EQ(menuTitle(), QStringLiteral("No model"));
    EXPECT_EQ(openMenu(), (QStringList{"No models available", QString::fromUtf8("Download one in Settings \u2192 Models"),
                                       kDivider, "Source", "On-device (CPU)", kDivider,
                                       QString::fromUtf8("Open Settings\u2026")}));
    screenshot(QStringLiteral("menu-no-model"));
    closeMenu();
    EXPECT_EQ(QString::fromLatin1(agentColumnContent()->metaObject()->className()).startsWith("AgentPanelEmptyView"), true);

    // The empty panel says what is missing and leads to the settings, instead of asking for a
    // project that cannot start a session yet.
    QStringList hints;
    for (QQuickItem* hint : itemsNamed(agentColumnContent(), QStringLiteral("emptyPanelHint")))
        hints << hint->property("text").toString();
    EXPECT_EQ(hints, (QStringList{"No models available", QString::fromUtf8("Download one in Settings \u2192 Models")}));
    const QList<QQuickItem*> prompt = itemsNamed(agentColumnContent(), QStringLiteral("emptyPanelText"));
    ASSERT_EQ(prompt.size(), 1);
    EXPECT_FALSE(prompt.first()->isVisible());
    const QList<QQuickItem*> buttons = itemsNamed(agentColumnContent(), QStringLiteral("emptyPanelSettingsButton"));
    ASSERT_EQ(buttons.size(), 1);
    QQuickItem* settingsButton = buttons.first();
    ASSERT_TRUE(settingsButton->isVisible());
    screenshot(QStringLiteral("empty-panel-no-model"));
    QMetaObject::invokeMethod(settingsButton, "clicked");
    auto* settings = find<QQuickWindow>("settingsWindow");
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(waitFor([&] { return settings->isVisible(); }));
    settings->close();
}

TEST_F(MainWindowTest, OnDeviceWithDownloadedModels)
{
    placeOnDeviceModel(catalogRepo(0));
    placeOnDeviceModel(catalogRepo(2));
    showWindow();
    const QString first = CodingModel::catalog().at(0).info.displayName;
    EXPECT_EQ(menuTitle(), first);
    EXPECT_EQ(openMenu(), (QStringList{"Active model", first, CodingModel::catalog().at(2).info.displayName, kDivider,
                                       "Source", "On-device (CPU)", kDivider, QString::fromUtf8("Open Settings\u2026")}));
    screenshot(QStringLiteral("menu-on-device"));
    ASSERT_NE(state->activeSession(), nullptr) << "the first show makes a session";
    EXPECT_EQ(QString::fromLatin1(agentColumnContent()->metaObject()->className()).startsWith("AgentPanelView"), true);
}

// While the store is still being opened the window shows, and the agent panel says why there is
// no session yet (not what is missing for one); the session follows once the store is there.
TEST_F(MainWindowTest, TheWindowShowsWhileTheStoreOpens)
{
    placeOnDeviceModel(catalogRepo(0));
    storeOpensLater = true;
    showWindow();
    EXPECT_EQ(state->activeSession(), nullptr);
    ASSERT_EQ(QString::fromLatin1(agentColumnContent()->metaObject()->className()).startsWith("AgentPanelEmptyView"), true);
    const QList<QQuickItem*> prompt = itemsNamed(agentColumnContent(), QStringLiteral("emptyPanelText"));
    ASSERT_EQ(prompt.size(), 1);
    EXPECT_TRUE(prompt.first()->isVisible());
    EXPECT_EQ(prompt.first()->property("text").toString(), QString::fromUtf8("Opening your saved conversations\u2026"));
    EXPECT_TRUE(itemsNamed(agentColumnContent(), QStringLiteral("emptyPanelHint")).isEmpty());
    screenshot(QStringLiteral("store-opening"));

    state->useStore(store.get(), {});
    ASSERT_TRUE(waitFor([&] { return state->activeSession() != nullptr; }));
    EXPECT_TRUE(waitFor([&] {
        return QString::fromLatin1(agentColumnContent()->metaObject()->className()).startsWith("AgentPanelView");
    }));
}

// Down and Up in the open menu move between the entries that can be chosen, over the section
// titles and dividers, and stop at either end.
TEST_F(MainWindowTest, ArrowKeysInTheMenuPassOverTitlesAndDividers)
{
    placeOnDeviceModel(catalogRepo(0));
    placeOnDeviceModel(catalogRepo(2));
    showWindow();
    const QStringList entries = openMenu();
    auto* list = find<QQuickItem>("sourceModelMenuList");
    ASSERT_TRUE(list);
    const auto currentText = [&] {
        const int row = list->property("currentIndex").toInt();
        return row >= 0 && row < entries.size() ? entries.at(row) : QStringLiteral("(none)");
    };
    const QString first = CodingModel::catalog().at(0).info.displayName;
    const QString second = CodingModel::catalog().at(2).info.displayName;
    struct Step {
        Qt::Key key;
        QString expected;
    };
    for (const Step& step : {Step{Qt::Key_Down, first}, Step{Qt::Key_Down, second},
                             Step{Qt::Key_Down, QStringLiteral("On-device (CPU)")},
                             Step{Qt::Key_Down, QString::fromUtf8("Open Settings\u2026")},
                             Step{Qt::Key_Down, QString::fromUtf8("Open Settings\u2026")},
                             Step{Qt::Key_Up, QStringLiteral("On-device (CPU)")}, Step{Qt::Key_Up, second},
                             Step{Qt::Key_Up, first}, Step{Qt::Key_Up, first}}) {
        QTest::keyClick(window, step.key);
        EXPECT_EQ(currentText(), step.expected) << (step.key == Qt::Key_Down ? "down" : "up");
    }
    QTest::keyClick(window, Qt::Key_Down);
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(state->activeModelID(), catalogRepo(2));
}

// Escape closes the File menu with the pointer still on its title; one click opens it again, and
// a click on the title of the open menu closes it.
TEST_F(MainWindowTest, FileMenuOpensWithOneClickAfterEscape)
{
    showWindow();
    auto* title = find<QQuickItem>("menuBarItem");
    auto* menu = find<QObject>("fileMenu");
    ASSERT_TRUE(title && menu);
    const QPoint centre = title->mapToScene(QPointF(title->width() / 2, title->height() / 2)).toPoint();
    const auto opened = [&] { return menu->property("opened").toBool(); };
    title->setProperty("hoverEnabled", true); // as on a desktop; the offscreen platform has no hover effects
    QTest::mouseMove(window, centre);
    QTest::mouseClick(window, Qt::LeftButton, {}, centre);
    ASSERT_TRUE(waitFor(opened));
    for (int round = 0; round < 2; ++round) {
        QTest::keyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
        serveEvents(50ms);
        ASSERT_TRUE(title->property("hovered").toBool()) << "the pointer stays on the title";
        QTest::mouseClick(window, Qt::LeftButton, {}, centre);
        EXPECT_TRUE(waitFor(opened)) << "round " << round << ": one click opens the menu again";
    }
    QTest::mouseClick(window, Qt::LeftButton, {}, centre);
    EXPECT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
    serveEvents(50ms);
    QTest::mouseClick(window, Qt::LeftButton, {}, centre);
    EXPECT_TRUE(waitFor(opened)) << "opens after a close by click too";
    QTest::keyClick(window, Qt::Key_Escape);
}

// The File title underlines its mnemonic only while Alt is held; Alt+F still opens the menu,
// whose items show their shortcuts.
TEST_F(MainWindowTest, FileTitleUnderlinesItsMnemonicOnlyWhileAltIsHeld)
{
    showWindow();
    auto* title = find<QQuickItem>("menuBarItemTitle");
    auto* menu = find<QObject>("fileMenu");
    ASSERT_TRUE(title && menu);
    EXPECT_EQ(title->property("text").toString(), "File");
    QTest::keyPress(window, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_EQ(title->property("text").toString(), "<u>F</u>ile");
    screenshot(QStringLiteral("file-menu-alt-held"));
    QTest::keyRelease(window, Qt::Key_Alt);
    EXPECT_EQ(title->property("text").toString(), "File");
    QTest::keyClick(window, Qt::Key_F, Qt::AltModifier);
    EXPECT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));

    // Its items show their shortcuts (Quit's is the platform's; the offscreen one has none).
    QStringList hints;
    for (QQuickItem* item : window->findChildren<QQuickItem*>(QStringLiteral("fileMenuItem"))) {
        if (auto* hint = item->findChild<QQuickItem*>(QStringLiteral("shortcutHint")))
            hints << item->property("text").toString() + " " + hint->property("text").toString();
    }
    EXPECT_EQ(hints, (QStringList{QString::fromUtf8("New Session Ctrl+N"), QString::fromUtf8("Open Project\u2026 Ctrl+O"),
                                  QString::fromUtf8("Settings\u2026 Ctrl+,"), "Quit " + QKeySequence(QKeySequence::Quit).toString(QKeySequence::NativeText)}));
    screenshot(QStringLiteral("file-menu-open"));
    QTest::keyClick(window, Qt::Key_Escape);
}

TEST_F(MainWindowTest, DiscoveredServer)
{
    const QString hostile = QStringLiteral("<img src=http://127.0.0.1:9/x.png>");
    ScriptedHttpServer server([&](const test::RecordedRequest&) {
        return Reply::status(200, modelsBody({QStringLiteral("qwen-coder-test"), hostile}));
    });
    ASSERT_TRUE(server.isListening());
    writeSettings(networkSettings());
    showWindow();
    discovery.send({DiscoveredBackend::make(Kind::lmStudio, QStringLiteral("127.0.0.1"), server.port(), true)});
    ASSERT_TRUE(waitFor([&] { return state->availableModels().size() == 2; }));
    ASSERT_TRUE(waitFor([&] { return state->activeSession() != nullptr; }))
        << "a session on the server found by itself";
    EXPECT_EQ(state->activeSession()->modelId(), QStringLiteral("qwen-coder-test"));

    state->selectModel(hostile);
    EXPECT_EQ(menuTitle(), hostile);
    EXPECT_EQ(find("sourceMenuTitle")->property("textFormat").toInt(), int(Qt::PlainText));
    const QStringList entries = openMenu();
    EXPECT_EQ(entries.mid(0, 3), (QStringList{"Active model", "qwen-coder-test", hostile}));
    EXPECT_TRUE(entries.contains(QString::fromUtf8("LM Studio \u00b7 127.0.0.1")));
    screenshot(QStringLiteral("menu-discovered-server"));
}

// A model name of 500 characters keeps the toolbar capsule and the menu inside the window, and
// choosing an entry closes the menu although the choice rebuilds its entries.
TEST_F(MainWindowTest, LongModelNameAndChoosingFromTheMenu)
{
    const QString longName = QStringLiteral("model-").repeated(83) + QStringLiteral("ab");
    ASSERT_EQ(longName.size(), 500);
    ScriptedHttpServer server([&](const test::RecordedRequest&) { return Reply::status(200, modelsBody({longName})); });
    writeSettings(networkSettings());
    showWindow();
    discovery.send({DiscoveredBackend::make(Kind::lmStudio, QStringLiteral("127.0.0.1"), server.port(), true)});
    ASSERT_TRUE(waitFor([&] { return state->activeModelID() == longName || state->availableModels().size() == 1; }));
    state->selectModel(longName);
    ASSERT_EQ(menuTitle(), longName);
    auto* title = find<QQuickItem>("sourceMenuTitle");
    EXPECT_LE(title->width(), 320);
    EXPECT_TRUE(title->property("truncated").toBool());

    const QStringList entries = openMenu();
    auto* popup = find<QObject>("sourceModelMenuPopup");
    EXPECT_LT(popup->property("width").toReal(), window->width());
    screenshot(QStringLiteral("menu-long-model-name"));

    const int onDevice = int(entries.indexOf(QStringLiteral("On-device (CPU)")));
    ASSERT_GE(onDevice, 0) << entries.join(u'\n').toStdString();
    QQuickItem* item = menuItem(onDevice);
    ASSERT_TRUE(item);
    QMetaObject::invokeMethod(item, "triggered");
    EXPECT_TRUE(state->isOnDeviceSource());
    EXPECT_TRUE(waitFor([&] { return !popup->property("visible").toBool(); })) << "the menu closes after a choice";
}

// A server listing 100,000 models: the menu makes items only for the entries in sight, stays
// inside the window, and the last model can still be chosen.
TEST_F(MainWindowTest, AHugeModelListScrollsInsideTheMenu)
{
    QStringList ids;
    for (int i = 0; i < 100000; ++i)
        ids << QStringLiteral("model-%1").arg(i, 6, 10, QLatin1Char('0'));
    const QByteArray body = modelsBody(ids);
    ScriptedHttpServer server([&](const test::RecordedRequest&) { return Reply::status(200, body); });
    writeSettings(networkSettings());
    showWindow();
    discovery.send({DiscoveredBackend::make(Kind::lmStudio, QStringLiteral("127.0.0.1"), server.port(), true)});
    ASSERT_TRUE(waitFor([&] { return state->availableModels().size() == ids.size(); }));

    const QStringList entries = openMenu();
    ASSERT_EQ(entries.mid(0, 2), (QStringList{"Active model", ids.first()}));
    auto* popup = find<QObject>("sourceModelMenuPopup");
    auto* list = find<QQuickItem>("sourceModelMenuList");
    ASSERT_TRUE(popup && list);
    EXPECT_LT(popup->property("height").toReal(), window->height());
    const auto madeItems = [&] { return list->property("contentItem").value<QQuickItem*>()->childItems().size(); };
    EXPECT_LT(madeItems(), 200);

    QQuickItem* last = menuItem(int(ids.size()));
    ASSERT_TRUE(last);
    EXPECT_LT(madeItems(), 200) << "scrolling to the end makes no items on the way";
    screenshot(QStringLiteral("menu-huge-model-list"));
    QMetaObject::invokeMethod(last, "triggered");
    EXPECT_EQ(state->activeModelID(), ids.last());
    EXPECT_TRUE(waitFor([&] { return !popup->property("visible").toBool(); }));
}

TEST_F(MainWindowTest, CustomServer)
{
    ScriptedHttpServer server([&](const test::RecordedRequest&) {
        return Reply::status(200, modelsBody({QStringLiteral("custom-model")}));
    });
    AppSettings settings = networkSettings();
    settings.manualBackendHost = QStringLiteral("127.0.0.1");
    settings.manualBackendPort = server.port();
    writeSettings(settings);
    showWindow();
    const QString item = QStringLiteral("127.0.0.1:%1").arg(server.port());
    QStringList entries = openMenu();
    ASSERT_TRUE(entries.contains(item));
    closeMenu();

    state->chooseManualBackend();
    ASSERT_TRUE(waitFor([&] { return state->manualConnection() == ManualConnectionStatus::online(); }));
    EXPECT_EQ(menuTitle(), QStringLiteral("custom-model"));
    entries = openMenu();
    EXPECT_EQ(entries.mid(0, 2), (QStringList{"Active model", "custom-model"}));
    screenshot(QStringLiteral("menu-custom-server"));
}

TEST_F(MainWindowTest, UnreachableCustomServerAndGarbageListing)
{
    // A discovered server that answers garbage to the listing, and a custom server nobody listens on.
    ScriptedHttpServer garbage([](const test::RecordedRequest&) { return Reply::status(200, "<html>not json"); });
    quint16 closedPort = 0;
    {
        ScriptedHttpServer gone([](const test::RecordedRequest&) { return Reply::status(200); });
        closedPort = gone.port();
    }
    AppSettings settings = networkSettings();
    settings.manualBackendHost = QStringLiteral("127.0.0.1");
    settings.manualBackendPort = closedPort;
    writeSettings(settings);
    showWindow();

    discovery.send({DiscoveredBackend::make(Kind::lmStudio, QStringLiteral("127.0.0.1"), garbage.port(), true)});
    ASSERT_TRUE(waitFor([&] { return garbage.requests().size() >= 1; }));
    serveEvents(200ms);
    EXPECT_TRUE(state->availableModels().isEmpty());
    EXPECT_EQ(menuTitle(), QStringLiteral("LM Studio")) << "the backend's name while it lists nothing";

    state->chooseManualBackend();
    // The refusal may already be in when the check starts; otherwise the check is under way.
    EXPECT_NE(state->manualConnection(), ManualConnectionStatus::online());
    ASSERT_TRUE(waitFor([&] { return state->manualConnection().state == ManualConnectionStatus::State::offline; }));
    EXPECT_EQ(state->manualConnection().message, couldNotReachText(QStringLiteral("127.0.0.1"), closedPort));
    EXPECT_EQ(state->activeSession(), nullptr);
    EXPECT_EQ(openMenu().first(), QStringLiteral("No models available"));
    screenshot(QStringLiteral("menu-unreachable"));
}

TEST_F(MainWindowTest, ServerThatDisappearsAfterListing)
{
    auto server = std::make_unique<ScriptedHttpServer>([](const test::RecordedRequest&) {
        return Reply::status(200, modelsBody({QStringLiteral("short-lived")}));
    });
    writeSettings(networkSettings());
    showWindow();
    const DiscoveredBackend found = DiscoveredBackend::make(Kind::lmStudio, QStringLiteral("127.0.0.1"), server->port(), true);
    discovery.send({found});
    ASSERT_TRUE(waitFor([&] { return state->activeSession() != nullptr; }));
    server.reset();

    // Choosing it again lists nothing: the models stay; a message on the session ends in an error.
    state->chooseDiscoveredBackend(found.id.toString(QUuid::WithoutBraces));
    serveEvents(300ms);
    EXPECT_EQ(state->availableModels().size(), 1);
    state->newSession(std::nullopt);
    ASSERT_NE(state->activeSession(), nullptr);
    state->activeSession()->send(QStringLiteral("hello"));
    EXPECT_TRUE(waitFor([&] { return state->activeSession()->statusKind() == AgentSession::Status::Error; }));
    EXPECT_FALSE(state->activeSession()->errorMessage().isEmpty());
    screenshot(QStringLiteral("server-gone"));
}

// Notices that grow while the window is shown: the bar grows with them, without layout warnings.
TEST_F(MainWindowTest, GrowingNotice)
{
    writeSettings(networkSettings());
    showWindow();
    QStringList warnings;
    QObject::connect(engine.get(), &QQmlEngine::warnings, engine.get(), [&](const QList<QQmlError>& errors) {
        for (const QQmlError& error : errors)
            warnings << error.toString();
    });
    auto* bar = find<QQuickItem>("noticeBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->height(), 0);
    qreal previous = 0;
    for (int i = 0; i < 4; ++i) {
        state->addNotice(QStringLiteral("A notice long enough to wrap across the width of the window. ").repeated(4 * (i + 1)));
        // The bar takes its new height at the next polish, which a loaded machine can delay.
        EXPECT_TRUE(waitFor([&] { return bar->height() > previous; })) << "notice " << i;
        previous = bar->height();
    }
    screenshot(QStringLiteral("growing-notice"));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}


TEST_F(MainWindowTest, QuitShortcutWorksFromEitherWindow)
{
    // The quit key is the platform's; a platform theme without one (the offscreen platform's
    // Windows scheme) has nothing to press.
    const QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (quitKeys.isEmpty() || quitKeys.first().count() != 1)
        GTEST_SKIP() << "this platform theme binds no quit key";
    const QKeyCombination quitKey = quitKeys.first()[0];
    writeSettings(networkSettings());
    showWindow();
    // Qt.quit() would end the test's own event loops; only the request is counted here.
    QObject::disconnect(engine.get(), &QQmlEngine::quit, QCoreApplication::instance(), nullptr);
    QSignalSpy quits(engine.get(), &QQmlEngine::quit);

    auto* settings = find<QQuickWindow>("settingsWindow");
    ASSERT_NE(settings, nullptr);
    QMetaObject::invokeMethod(settings, "showSettings");
    ASSERT_TRUE(waitFor([&] { return settings->isExposed() && QGuiApplication::focusWindow() == settings; }));
    QTest::keyClick(settings, quitKey.key(), quitKey.keyboardModifiers());
    EXPECT_EQ(quits.count(), 1) << "the quit key with the settings window focused";

    settings->close();
    window->requestActivate();
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == window; }));
    QTest::keyClick(window, quitKey.key(), quitKey.keyboardModifiers());
    EXPECT_EQ(quits.count(), 2) << "the quit key in the main window";
}


// Closing the window while another connection holds the store: the window stays and says how
// many messages would be lost; the user keeps it open or quits anyway.
TEST_F(MainWindowTest, ClosingWithMessagesTheStoreRefusedAsksFirst)
{
    ScriptedHttpServer server([](const test::RecordedRequest& request) {
        if (request.path.endsWith("/models"))
            return Reply::status(200, modelsBody({QStringLiteral("qwen-coder-test")}));
        return Reply::status(500, R"({"error":{"message":"no model here"}})");
    });
    writeSettings(networkSettings());
    quitSaveWait = 200ms;
    showWindow();
    discovery.send({DiscoveredBackend::make(Kind::lmStudio, QStringLiteral("127.0.0.1"), server.port(), true)});
    ASSERT_TRUE(waitFor([&] { return state->activeSession() != nullptr; }));
    SqliteDb locker = SqliteDb::open(store->path());
    locker.exec("BEGIN IMMEDIATE");
    AgentSession* session = state->activeSession();
    session->send(QStringLiteral("hello"));
    ASSERT_TRUE(waitFor([&] { return !session->isBusy(); }));
    ASSERT_EQ(session->unsavedMessageCount(), 1);
    QObject::disconnect(engine.get(), &QQmlEngine::quit, QCoreApplication::instance(), nullptr);
    QSignalSpy quits(engine.get(), &QQmlEngine::quit);

    auto* dialog = find("unsavedMessagesDialog");
    ASSERT_NE(dialog, nullptr);
    auto* notice = find("noticeBar");
    ASSERT_NE(notice, nullptr);
    const auto closeAndAsk = [&] {
        window->close();
        // The saving goes on without holding the window, which says what it waits for.
        EXPECT_TRUE(notice->property("shownText").toString().contains(QStringLiteral("Saving your conversations")));
        EXPECT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
        EXPECT_FALSE(notice->property("shownText").toString().contains(QStringLiteral("Saving your conversations")));
        EXPECT_TRUE(window->isVisible()) << "the window stays while the user decides";
    };
    closeAndAsk();
    const QString told = find("unsavedMessagesText")->property("text").toString();
    EXPECT_TRUE(told.startsWith(QStringLiteral("1 message of your conversations couldn\u2019t be saved ("))) << told.toStdString();
    EXPECT_TRUE(told.endsWith(QStringLiteral("If you quit now, it is lost."))) << told.toStdString();
    screenshot(QStringLiteral("unsaved-messages-on-close"));

    QMetaObject::invokeMethod(find("keepOpenButton"), "clicked");
    EXPECT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(quits.count(), 0);

    closeAndAsk();
    QMetaObject::invokeMethod(find("quitAnywayButton"), "clicked");
    EXPECT_EQ(quits.count(), 1);
    locker.exec("COMMIT");
}

// The window first opens no larger than the screen's free area (the test screen is smaller than
// the window's least size, which it keeps), so the composer and the diff bar are not cut off.
TEST_F(MainWindowTest, TheFirstSizeFitsTheScreen)
{
    writeSettings(networkSettings());
    showWindow();
    const QSize available = window->screen()->availableSize();
    const QSize least = window->minimumSize();
    EXPECT_LE(window->width(), std::max(available.width(), least.width()));
    EXPECT_LE(window->height(), std::max(available.height(), least.height()));
    EXPECT_GE(window->width(), least.width());
    EXPECT_GE(window->height(), least.height());
}

// "Open Project…" opens its chooser beside the last project.
TEST_F(MainWindowTest, TheProjectChooserOpensBesideTheLastProject)
{
    const QString project = dir.filePath(QStringLiteral("work/alpha"));
    ASSERT_TRUE(QDir().mkpath(project));
    AppSettings settings = networkSettings();
    settings.lastProjectPath = project;
    writeSettings(settings);
    showWindow();
    QObject* chooser = find("folderChooser");
    ASSERT_NE(chooser, nullptr);
    state->openProjectFolder();
    EXPECT_EQ(chooser->property("currentFolder").toUrl().toLocalFile(), dir.filePath(QStringLiteral("work")));
    QMetaObject::invokeMethod(chooser, "reject");
}

TEST_F(MainWindowTest, TheThreeColumnsFitDownToTheLeastWindowWidth)
{
    writeSettings(networkSettings());
    showWindow();
    auto* sidebar = find<QQuickItem>("sidebarColumn");
    auto* workspace = find<QQuickItem>("workspaceColumn");
    auto* agent = find<QQuickItem>("agentColumn");
    ASSERT_TRUE(sidebar && workspace && agent);
    for (const int width : {1280, 900, 1000, 900}) {
        window->resize(width, 700);
        serveEvents(100ms);
        const qreal right = agent->mapToScene(QPointF(agent->width(), 0)).x();
        EXPECT_LE(right, window->width()) << "the agent panel ends inside a window " << width << " wide";
        EXPECT_GE(sidebar->width(), 150) << width;
        EXPECT_GE(workspace->width(), 400) << width;
        EXPECT_GE(agent->width(), 260) << width;
    }
    screenshot(QStringLiteral("least-width"));
}

TEST_F(MainWindowTest, SideColumnsComeBackWhenTheWindowGrowsAgain)
{
    writeSettings(networkSettings());
    showWindow();
    auto* sidebar = find<QQuickItem>("sidebarColumn");
    auto* agent = find<QQuickItem>("agentColumn");
    ASSERT_TRUE(sidebar && agent);
    for (const int width : {900, 1280, 900, 1600}) {
        window->resize(width, 700);
        serveEvents(100ms);
    }
    EXPECT_EQ(sidebar->width(), 210);
    EXPECT_EQ(agent->width(), 320);
}

// The dividers between the columns are one pixel wide; a press a few pixels beside one still
// drags it, so the columns can be resized without hitting the exact pixel.
TEST_F(MainWindowTest, AColumnDividerCanBeDraggedFromBesideItsLine)
{
    writeSettings(networkSettings());
    showWindow();
    window->resize(1280, 700);
    serveEvents(100ms);
    auto* sidebar = find<QQuickItem>("sidebarColumn");
    ASSERT_TRUE(sidebar);
    const qreal before = sidebar->width();
    const int line = int(sidebar->mapToScene(QPointF(sidebar->width(), 0)).x());
    const int y = 400;
    QTest::mouseMove(window, QPoint(line + 3, y));
    QTest::mousePress(window, Qt::LeftButton, {}, QPoint(line + 3, y));
    for (int step = 1; step <= 6; ++step)
        QTest::mouseMove(window, QPoint(line + 3 - 8 * step, y));
    QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(line + 3 - 48, y));
    serveEvents(100ms);
    EXPECT_LT(sidebar->width(), before - 20) << "the press beside the divider dragged it";
}

} // namespace
} // namespace qmtest
