// The real settings window over a real AppState and model manager, on the offscreen platform with
// the software renderer, driven by mouse clicks and typing. Screenshots go under the build folder.
#include "app/app_qml.h"
#include "backends/embedded/model_folder_lock.h"
#include "backends/scripted_http_server.h"
#include "settings_fixture.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTcpServer>
#include <QTest>

namespace qmtest {
namespace {

using test::ScriptedHttpServer;

const QString coder7B = QStringLiteral("Qwen2.5-Coder 7B");
const QString coder14B = QStringLiteral("Qwen2.5-Coder 14B");

// The engine owns the window and everything in it, so the window pointer is only borrowed and ends
// with the engine. The tab model is created in QML here, which leaves the inherited models pointer
// null: row() and rowValue() must not be called in these tests, and values are read from the items
// instead.
class SettingsWindowTest : public SettingsFixture {
protected:
    // Qt takes the graphics API only before the first window is created, so it is set once for the
    // whole suite.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void TearDown() override
    {
        // The engine goes first because its QML objects use the state that the base class takes
        // down.
        engine.reset();
        SettingsFixture::TearDown();
    }

    // The hub address and the server flag are set before start(), and the state is installed
    // before the QML is loaded, since the window's bindings read it while loading. A failed ASSERT
    // in here leaves only this function, so a caller that must stop too checks HasFatalFailure().
    void showWindow(std::optional<MemoryBudget> memory = std::nullopt)
    {
        hubBaseUrl = hub.baseUrl();
        realServers = true;
        start();
        engine = std::make_unique<QQmlApplicationEngine>();
        installAppState(*engine, *state);
        engine->load(QUrl(QStringLiteral("qrc:/qml/SettingsWindow.qml")));
        ASSERT_FALSE(engine->rootObjects().isEmpty()) << "the settings window loads";
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
        // The budget is set before the window is shown, so the warnings are right from the first
        // frame. Without one the tab keeps the budget it starts with.
        if (memory) {
            auto* tab = find<ModelsSettingsModel>("modelsSettingsModel");
            ASSERT_NE(tab, nullptr);
            tab->setMemoryBudget(*memory);
        }
        QMetaObject::invokeMethod(window, "showSettings");
        // Mouse clicks and screenshots need a window that is really on the platform's screen,
        // which takes some turns of the event loop.
        ASSERT_TRUE(waitFor([&] { return window->isExposed(); }));
        EXPECT_EQ(window->size(), QSize(560, 460));
    }

    // The first object of that name below `root`, through object children and visual children
    // (delegates and popups are only the latter).
    template<class T = QQuickItem>
    static T* findBelow(QObject* root, const QString& name)
    {
        // A null root gives a null result, so lookups can be chained and the caller checks only
        // the last one.
        if (!root)
            return nullptr;
        // An object with the right name but another type does not end the search; its children are
        // still searched.
        if (root->objectName() == name) {
            if (T* found = qobject_cast<T*>(root))
                return found;
        }
        // The visual children are added to the object children, and an item that is both is taken
        // once, so that it is not searched twice by the same parent.
        QObjectList next = root->children();
        if (auto* item = qobject_cast<QQuickItem*>(root)) {
            for (QQuickItem* child : item->childItems()) {
                if (!next.contains(child))
                    next.append(child);
            }
        }
        // The search goes depth first, so with repeated names the first branch that holds one
        // wins. Names used in every row must be looked up from their row.
        for (QObject* child : std::as_const(next)) {
            if (T* found = findBelow<T>(child, name))
                return found;
        }
        return nullptr;
    }

    // Every object of that name below `root`.
    static void findAllBelow(QObject* root, const QString& name, QList<QQuickItem*>& out)
    {
        // One item can be reached by two routes, through its QObject parent and through its visual
        // parent, so it is added only if it is not in the list yet.
        if (auto* item = qobject_cast<QQuickItem*>(root); item && item->objectName() == name && !out.contains(item))
            out.append(item);
        QObjectList next = root->children();
        if (auto* item = qobject_cast<QQuickItem*>(root)) {
            for (QQuickItem* child : item->childItems()) {
                if (!next.contains(child))
                    next.append(child);
            }
        }
        for (QObject* child : std::as_const(next))
            findAllBelow(child, name, out);
    }

    template<class T = QQuickItem>
    T* find(const QString& name) const
    {
        // The window's own objects come first. The second search starts at the content item, where
        // the visual tree begins, which the window's object children need not lead to.
        if (T* found = findBelow<T>(window, name))
            return found;
        return findBelow<T>(window->contentItem(), name);
    }

    // A named item inside a model's row.
    QQuickItem* inRow(const QString& displayName, const char* name) const
    {
        // Rows carry the repo id in their name and not the display name, so the catalog translates
        // between them.
        auto* row = find(QStringLiteral("modelRow:") + catalogModel(displayName).id());
        EXPECT_NE(row, nullptr) << displayName.toStdString();
        return findBelow(row, QString::fromLatin1(name));
    }

    // Scrolls the item into its tab's view, then clicks its centre as a person would.
    void click(QQuickItem* item)
    {
        ASSERT_NE(item, nullptr);
        // A click on a hidden or disabled item would be lost without an error, so the test waits
        // until the item can take it.
        ASSERT_TRUE(waitFor([&] { return item->isVisible() && item->isEnabled(); })) << item->objectName().toStdString();
        scrollIntoView(item);
        // The scrolling has to take effect before the centre is computed, or the click would land
        // where the item used to be.
        serveEvents(30ms);
        // Scene coordinates are the window's own, which is what mouseClick expects.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        serveEvents(30ms);
    }

    void scrollIntoView(QQuickItem* item)
    {
        // Climbs to the nearest flickable and scrolls only that one. An item with none above it,
        // such as a tab button, stays where it is.
        for (QQuickItem* parent = item->parentItem(); parent; parent = parent->parentItem()) {
            if (!parent->inherits("QQuickFlickable"))
                continue;
            QQuickItem* content = parent->property("contentItem").value<QQuickItem*>();
            const QPointF at = item->mapToItem(content, QPointF(0, 0));
            const qreal view = parent->height();
            // The lower bound of 0 keeps the range valid for std::clamp when the content is
            // shorter than the view.
            const qreal maxY = std::max<qreal>(0, parent->property("contentHeight").toReal() - view);
            // Centres the item where the content allows it: an item 40 high at 500 in a view 400
            // high gives 500 - (400 - 40) / 2 = 320. Near either end the clamp keeps the content
            // from being pulled past its edge.
            parent->setProperty("contentY", std::clamp<qreal>(at.y() - (view - item->height()) / 2, 0, maxY));
            return;
        }
    }

    void typeInto(const char* field, const QString& text)
    {
        QQuickItem* item = find(QString::fromLatin1(field));
        // The click gives the field the keyboard focus. Select all and Delete then remove the old
        // text, so that the typed text replaces it instead of being added to it.
        click(item);
        QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Delete);
        for (const QChar ch : text) // ASCII only
            QTest::keyClick(window, ch.toLatin1());
    }

    QString textOf(const QString& name) const
    {
        // The lookup is for QObject so that it is not limited to visual items. A missing name
        // gives a marker text, which makes the failed comparison say what was not found.
        QObject* item = find<QObject>(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }

    // Saves what the window shows under the build folder, for a person to look at.
    void screenshot(const QString& name)
    {
        // Gives transitions and pending frames time to finish before the picture is taken.
        serveEvents(150ms);
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(folder);
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(folder + QStringLiteral("/settings-") + name + QStringLiteral(".png")));
    }

    std::unique_ptr<QQmlApplicationEngine> engine;
    // Owned by the engine; set by showWindow() and not to be used once the engine is reset.
    QQuickWindow* window = nullptr;
};

TEST_F(SettingsWindowTest, DownloadFailRetryUseAndDeleteFromTheCatalog)
{
    const CodingModel model = catalogModel(coder7B);
    // The failing listing is in place before the window opens, so the first click on Download is
    // sure to meet it.
    hub.route(TestHub::listingPath(model.id()), Reply::status(503, "busy", "text/plain"));
    // Another model is downloaded already and in use.
    const CodingModel inUse = catalogModel(QStringLiteral("Qwen2.5-Coder 32B"));
    placeOnDeviceModel(inUse.id());
    // With 64 GiB the memory question stays away and a click on Download starts at once.
    showWindow(MemoryBudget{64 * GiB});
    ASSERT_TRUE(waitFor([&] { return state->activeModelID() == inUse.id(); }));
    const QString inUseName = inUse.info.displayName;
    // A tap on the mark of a model that is not downloaded does nothing; on a downloaded one, selects it.
    click(inRow(coder7B, "selectionMark"));
    // Nothing is supposed to happen, so there is no state to wait for; click() has already served
    // the events that a wrong selection would need.
    EXPECT_EQ(inRow(coder7B, "selectionMark")->property("symbol").toString(), "circle");
    EXPECT_NE(manager->selectedRepo(), model.id());
    click(inRow(inUseName, "selectionMark"));
    ASSERT_TRUE(waitFor([&] { return inRow(inUseName, "selectionMark")->property("symbol").toString() == "largecircle.fill.circle"; }));
    EXPECT_EQ(manager->selectedRepo(), inUse.id());

    QStringList headings;
    QList<QQuickItem*> headingItems;
    findAllBelow(window->contentItem(), QStringLiteral("tierHeading"), headingItems);
    // Headings that exist but are hidden are left out, as only those a person sees should count.
    for (QQuickItem* heading : std::as_const(headingItems)) {
        if (heading->isVisible())
            headings << heading->property("text").toString();
    }
    EXPECT_EQ(headings, (QStringList{"Primary", "Balanced", "Fast"}));
    EXPECT_EQ(textOf("currentlyUsing"), QString::fromUtf8("On this computer \u00B7 Qwen2.5-Coder 32B"));
    // Only the 32B model is on disk at this point. The 4.3 GB of the 7B model will be added to
    // this figure after its download.
    EXPECT_EQ(textOf("diskUsedValue"), "18.5 GB");

    // A failed download shows its reason beneath the row and offers Retry.
    click(inRow(coder7B, "downloadButton"));
    ASSERT_TRUE(waitFor([&] { return inRow(coder7B, "retryControl")->isVisible(); }));
    const QString reason = manager->downloadState(model.id()).errorText;
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_TRUE(inRow(coder7B, "failureLine")->isVisible());
    // The line under the row shows the manager's own reason without rewording it.
    EXPECT_EQ(inRow(coder7B, "failureLine")->property("text").toString(), reason);
    screenshot(QStringLiteral("models-failed"));

    // Retry with the hub answering, slowly enough for the progress bar to show.
    const QByteArray weights(300000, 'w');
    hub.serveModel(model.id(), {{"config.json", "{}"}, {"model.safetensors", weights}});
    Reply slow;
    // A third of the 300000 bytes arrives before the pause of 700 ms, so the bar stands part-way
    // long enough to be seen and photographed.
    slow.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(weights.size()) + "\r\n\r\n")
        .send(weights.left(100000))
        .pause(700)
        .send(weights.mid(100000))
        .close();
    hub.route(TestHub::filePath(model.id(), "model.safetensors"), slow);
    click(inRow(coder7B, "retryButton"));
    QQuickItem* progress = inRow(coder7B, "downloadProgress");
    // Visibility and value are tested in one condition, so a bar that is filled but hidden does
    // not count.
    ASSERT_TRUE(waitFor([&] {
        const double value = progress->property("value").toDouble();
        return progress->isVisible() && value > 0 && value < 1;
    }));
    screenshot(QStringLiteral("models-downloading"));

    ASSERT_TRUE(waitFor([&] { return inRow(coder7B, "modelMenuButton")->isVisible(); }));
    EXPECT_FALSE(inRow(coder7B, "failureLine")->isVisible());
    // 18.5 GB and 4.3 GB together make 22.8 GB, though the hub sent only a small file: the stated
    // sizes are added up.
    ASSERT_TRUE(waitFor([&] { return textOf("diskUsedValue") == "22.8 GB"; }));
    ASSERT_TRUE(waitFor([&] { return state->availableModels().size() == 2; })) << "the finished download is listed";

    // The selection follows "Use this model".
    EXPECT_EQ(inRow(coder7B, "selectionMark")->property("symbol").toString(), "circle");
    // Finishing a download must not take the selection away from the model in use.
    EXPECT_EQ(inRow(inUseName, "selectionMark")->property("symbol").toString(), "largecircle.fill.circle");
    click(inRow(coder7B, "modelMenuButton"));
    // A popup is a QObject but not an item, so it is looked up as QObject below the button that
    // opens it.
    auto* menu = findBelow<QObject>(inRow(coder7B, "modelMenuButton"), QStringLiteral("modelMenu"));
    ASSERT_NE(menu, nullptr);
    // A popup counts as opened only when its enter transition is over; before that its entries may
    // still be moving.
    ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
    screenshot(QStringLiteral("models-menu"));
    click(findBelow(menu, QStringLiteral("useThisModel")));
    ASSERT_TRUE(waitFor([&] { return inRow(coder7B, "selectionMark")->property("symbol").toString() == "largecircle.fill.circle"; }));
    EXPECT_EQ(manager->selectedRepo(), model.id());
    EXPECT_EQ(textOf("currentlyUsing"), QString::fromUtf8("On this computer \u00B7 Qwen2.5-Coder 7B"));
    // The menu has to be gone completely before the next click on its button, which could
    // otherwise go to the closing popup.
    ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));

    // A selected model's menu offers only Delete, which acts at once.
    click(inRow(coder7B, "modelMenuButton"));
    ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
    // The entry still exists for the selected model and is only hidden, so the lookup itself must
    // succeed.
    EXPECT_FALSE(findBelow(menu, QStringLiteral("useThisModel"))->isVisible());
    click(findBelow(menu, QStringLiteral("deleteModel")));
    ASSERT_TRUE(waitFor([&] { return inRow(coder7B, "downloadButton")->isVisible(); }));
    EXPECT_EQ(manager->downloadState(model.id()), DownloadState::notDownloaded());
    // The manager's state alone would not prove that the files are gone, so the folder is checked
    // on disk as well.
    EXPECT_FALSE(QDir(modelsRoot() + QStringLiteral("/models/") + model.id()).exists());
    ASSERT_TRUE(waitFor([&] { return state->availableModels().size() == 1; }));
    // Without the 7B model the sum falls back from 22.8 to 18.5 GB.
    EXPECT_EQ(textOf("diskUsedValue"), "18.5 GB");
}

// A refused deletion says why beneath the model's row, scrolled into view, not at the top of the
// list where a person scrolled down to the row would not see it.
TEST_F(SettingsWindowTest, ARefusedDeletionSaysWhyBesideTheRow)
{
    const CodingModel model = catalogModel(coder7B); // the last row of the list
    placeOnDeviceModel(model.id());
    showWindow(MemoryBudget{64 * GiB});
    // A failed ASSERT inside showWindow() returns only from there, and the lines below need the
    // window.
    ASSERT_FALSE(HasFatalFailure());
    // The lock is a named object so that it holds the folder until the test ends. The window has
    // to be up first, because the manager that gives the path is created by start().
    const qm::ModelFolderLock loading(manager->snapshotURL(model.id()), qm::ModelFolderLock::Use::reading);
    ASSERT_TRUE(loading.isHeld());

    // The row at the bottom edge of the tab, as after scrolling down to it.
    auto* flickable = find<QQuickItem>(QStringLiteral("modelsTab"))->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(flickable, nullptr);
    QQuickItem* row = find(QStringLiteral("modelRow:") + model.id());
    ASSERT_NE(row, nullptr);
    // The row's bottom is measured in the content's coordinates, so subtracting the view's height
    // puts it exactly on the lower edge: a bottom at 900 in a view 380 high gives a contentY of
    // 520. A line added under the row then starts out of view.
    const qreal rowBottom = row->mapToItem(flickable->property("contentItem").value<QQuickItem*>(), QPointF(0, row->height())).y();
    flickable->setProperty("contentY", rowBottom - flickable->height());
    serveEvents(30ms);
    QQuickItem* button = inRow(coder7B, "modelMenuButton");
    // click() is not used here, since it would scroll the row to the middle and undo this
    // position.
    QTest::mouseClick(window, Qt::LeftButton, {}, button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    auto* menu = findBelow<QObject>(button, QStringLiteral("modelMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
    click(findBelow(menu, QStringLiteral("deleteModel")));

    QQuickItem* line = inRow(coder7B, "choiceLine");
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(waitFor([&] { return line->isVisible(); }));
    EXPECT_EQ(line->property("text").toString(), coder7B + " is being loaded into memory. Delete it once loading has finished.");
    // The line can become visible before the tab has scrolled to it, so the position is awaited.
    // Mapped into the flickable, 0 is the upper edge of the view and its height the lower one.
    EXPECT_TRUE(waitFor([&] {
        const QRectF shown = line->mapRectToItem(flickable, QRectF(0, 0, line->width(), line->height()));
        return shown.top() >= 0 && shown.bottom() <= flickable->height();
    })) << "the line is scrolled into view";
    EXPECT_FALSE(inRow(QStringLiteral("Qwen2.5-VL 3B"), "choiceLine")->isVisible()) << "only beside its own row";
    // A refused deletion leaves the model usable, not half removed.
    EXPECT_EQ(manager->downloadState(model.id()), DownloadState::downloaded());
    screenshot(QStringLiteral("models-delete-refused"));
}

// Tab through the Models tab to the model-server section at its end: each control the keyboard
// reaches is scrolled into view.
TEST_F(SettingsWindowTest, TheKeyboardScrollsTheModelsTabToTheControlItReaches)
{
    showWindow();
    ASSERT_FALSE(HasFatalFailure());
    auto* flickable = find<QQuickItem>(QStringLiteral("modelsTab"))->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(flickable, nullptr);
    // If the content fitted into the view, nothing would need to scroll and the checks below would
    // hold without proving anything.
    ASSERT_GT(flickable->property("contentHeight").toReal(), flickable->height()) << "the tab scrolls";
    QString reached;
    // The limit of 40 presses ends the loop if the focus circles without reaching the section; the
    // name of the focused item ends it otherwise.
    for (int press = 0; press < 40 && reached != u"advancedDisclosure"; ++press) {
        QTest::keyClick(window, Qt::Key_Tab);
        // Focus and scrolling settle in the event loop, so it runs before the position is
        // measured.
        serveEvents(20ms);
        QQuickItem* focused = window->activeFocusItem();
        ASSERT_NE(focused, nullptr);
        reached = focused->objectName();
        // The focus also passes controls outside the scrolling area, and those have no place in it
        // to check.
        if (!flickable->isAncestorOf(focused))
            continue;
        // The flickable's own coordinates already include how far it is scrolled, so a control in
        // view lies between 0 and its height.
        const QRectF shown = focused->mapRectToItem(flickable, QRectF(0, 0, focused->width(), focused->height()));
        EXPECT_GE(shown.top(), 0) << reached.toStdString() << " after " << press + 1 << " presses";
        EXPECT_LE(shown.bottom(), flickable->height()) << reached.toStdString() << " after " << press + 1 << " presses";
    }
    // The loop can also end at its limit, so arriving at the section is checked separately.
    EXPECT_EQ(reached, QStringLiteral("advancedDisclosure"));
    screenshot(QStringLiteral("keyboard-end-of-models"));
}

TEST_F(SettingsWindowTest, LowMemoryWarningAndDialog)
{
    showWindow(MemoryBudget{16 * GiB});
    EXPECT_FALSE(inRow(coder7B, "memoryWarning")->isVisible());
    EXPECT_TRUE(inRow(coder14B, "memoryWarning")->isVisible());

    click(inRow(coder14B, "downloadButton"));
    // The same dialog object is used for each opening below, so it is looked up once.
    auto* dialog = find<QObject>(QStringLiteral("lowMemoryDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    EXPECT_EQ(dialog->property("title").toString(), "Not enough memory for Qwen2.5-Coder 14B");
    EXPECT_TRUE(textOf("lowMemoryMessage").startsWith("This model needs roughly 9.93 GB once the conversation grows"));
    EXPECT_EQ(manager->downloadState(catalogModel(coder14B).id()), DownloadState::notDownloaded());
    screenshot(QStringLiteral("low-memory-dialog"));

    click(find(QStringLiteral("cancelLowMemoryButton")));
    // Waits for visible to turn false and not just for opened, which already drops when the exit
    // transition begins.
    ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_EQ(manager->downloadState(catalogModel(coder14B).id()), DownloadState::notDownloaded());

    // Escape closes the open dialog only; the next one closes the window.
    click(inRow(coder14B, "downloadButton"));
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    QTest::keyClick(window, Qt::Key_Escape);
    // The dialog must be completely closed before the second Escape, or that key could still go to
    // it and not to the window.
    ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_TRUE(window->isVisible());
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !window->isVisible(); })) << "Escape closes the settings window";
    // Closing only hides the window. The object and its items live on, so the pointers found
    // earlier stay valid and showSettings brings the same window back.
    QMetaObject::invokeMethod(window, "showSettings");
    ASSERT_TRUE(waitFor([&] { return window->isExposed(); }));

    // Asked again, "Download anyway" starts it (the hub does not know the model, so it fails).
    click(inRow(coder14B, "downloadButton"));
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    click(find(QStringLiteral("downloadAnywayButton")));
    // The Retry control is the visible sign that the download was started and then failed, which a
    // request that was never sent would not give.
    ASSERT_TRUE(waitFor([&] { return inRow(coder14B, "retryControl")->isVisible(); }));
    EXPECT_FALSE(dialog->property("visible").toBool());
}

TEST_F(SettingsWindowTest, AgentTabSwitchesSaveAndTheThresholdShows)
{
    showWindow();
    click(find(QStringLiteral("agentTabButton")));
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("agentTab"))->isVisible(); }));
    EXPECT_EQ(textOf("warningThresholdValue"), "70%");

    QQuickItem* turnByTurn = find(QStringLiteral("turnByTurnSwitch"));
    EXPECT_FALSE(turnByTurn->property("checked").toBool());
    click(turnByTurn);
    // The switch has to change the running state and the saved file in the same step; there is no
    // button to apply it later.
    EXPECT_TRUE(state->settings().turnByTurnMode);
    EXPECT_TRUE(savedSettings().turnByTurnMode);

    // Changed elsewhere (the agent panel's Step switch), the switch follows.
    AppSettings changed = state->settings();
    changed.turnByTurnMode = false;
    state->updateSettings(changed);
    // The switch was clicked before, so this also shows that a click does not cut its link to the
    // setting.
    EXPECT_FALSE(turnByTurn->property("checked").toBool());

    click(find(QStringLiteral("autoApproveReadsSwitch")));
    // One click saves false, as this switch starts turned on.
    EXPECT_FALSE(savedSettings().autoApproveReads);
    screenshot(QStringLiteral("agent-tab"));
}

TEST_F(SettingsWindowTest, ConnectToACustomServer)
{
    // Every request gets the same model list, whatever its path, which is enough for the section
    // to report a connection.
    ScriptedHttpServer server([](const test::RecordedRequest&) {
        return Reply::status(200, R"({"object":"list","data":[{"id":"served-coder","object":"model"}]})");
    });
    showWindow();
    EXPECT_FALSE(find(QStringLiteral("advancedContent"))->isVisible());
    click(find(QStringLiteral("advancedDisclosure")));
    ASSERT_TRUE(waitFor([&] { return find(QStringLiteral("advancedContent"))->isVisible(); }));
    // No server has been detected in this test, so the heading for detected servers stays hidden
    // even in the open section.
    EXPECT_FALSE(find(QStringLiteral("detectedHeading"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("switchBackButton"))->isVisible());

    // An address that cannot be parsed.
    typeInto("addressField", QStringLiteral("192.168.1.10"));
    click(find(QStringLiteral("connectButton")));
    // An address that cannot be parsed is answered within the click, without any connection, so
    // the text is compared at once.
    EXPECT_EQ(textOf("connectionStatusText"), "Enter address as host:port, e.g. 192.168.1.10:1234");
    EXPECT_TRUE(state->isOnDeviceSource());

    // A server that answers, with a token typed into the masked field.
    typeInto("addressField", QStringLiteral("http://127.0.0.1:%1/v1").arg(server.port()));
    typeInto("tokenField", QStringLiteral("tok-51d0"));
    // displayText is what the field draws, while its text property still holds the token; only the
    // former has to be masked.
    EXPECT_EQ(find(QStringLiteral("tokenField"))->property("displayText").toString().contains("tok"), false);
    click(find(QStringLiteral("connectButton")));
    ASSERT_TRUE(waitFor([&] { return textOf("connectionStatusText") == "Connected"; }));
    EXPECT_EQ(state->activeModelID(), "served-coder");
    EXPECT_TRUE(find(QStringLiteral("switchBackButton"))->isVisible());
    // Neither the scheme nor the path that was typed appears in the name of the source.
    EXPECT_EQ(textOf("currentlyUsing"), QStringLiteral("127.0.0.1:%1").arg(server.port()));
    EXPECT_FALSE(TempDir::read(settingsPath()).contains("tok-51d0"));
    screenshot(QStringLiteral("server-connected"));

    // A server that refuses.
    const quint16 refused = [] {
        // The probe closes when the lambda returns, which leaves a port number on which nothing
        // listens.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }();
    typeInto("addressField", QStringLiteral("127.0.0.1:%1").arg(refused));
    click(find(QStringLiteral("connectButton")));
    ASSERT_TRUE(waitFor([&] { return textOf("connectionStatusText").startsWith(QString::fromUtf8("Couldn\u2019t reach")); }));
    // The prefix is awaited because it marks the end of the attempt; the full text then shows that
    // the new address was tried and not the earlier one.
    EXPECT_EQ(textOf("connectionStatusText"), QString::fromUtf8("Couldn\u2019t reach 127.0.0.1:%1").arg(refused));
    screenshot(QStringLiteral("server-offline"));

    // Hidden and shown again, the tab shows the saved address and drops unsent edits.
    typeInto("addressField", QStringLiteral("unsent:1"));
    // The typed address was never sent with Connect, so it exists only in the field when the
    // window is hidden.
    window->hide();
    QMetaObject::invokeMethod(window, "showSettings");
    ASSERT_TRUE(waitFor([&] { return window->isExposed(); }));
    // The saved address is that of the server that refused: a failed connection still replaces the
    // address of the one that had answered.
    const QString saved = QStringLiteral("127.0.0.1:%1").arg(refused);
    EXPECT_TRUE(waitFor([&] { return textOf("addressField") == saved; })) << textOf("addressField").toStdString();
    // The section opens by itself because the source is still a server, even one that is offline.
    EXPECT_TRUE(find(QStringLiteral("advancedContent"))->isVisible());

    click(find(QStringLiteral("switchBackButton")));
    EXPECT_TRUE(state->isOnDeviceSource());
    EXPECT_FALSE(find(QStringLiteral("switchBackButton"))->isVisible());
    // No model is on this computer in this test, so the text carries no model name.
    EXPECT_EQ(textOf("currentlyUsing"), "On this computer");
}

} // namespace
} // namespace qmtest
