// AppState: sessions, the project folder and the settings.
#include "app_state_fixture.h"

#include "model/sqlite_db.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>

namespace qmtest {
namespace {

// An AppState whose network source is connected to one scripted server listing `models`.
class SessionsTest : public AppStateFixture {
protected:
    void startOnServer(const QList<ModelInfo>& models, std::optional<QString> activeModelID = std::nullopt)
    {
        // The source must be in the file before start() loads it; prepareBackend must be set
        // before the server is reported, since the factory calls it then. The listing is ready at
        // once, so the models are there without waiting.
        writeSettings(networkSettings());
        // Captured by value: the function stays in the fixture after this call has returned.
        prepareBackend = [models](ScriptedBackend& backend) { backend.listAnswer = readyList(models); };
        start();
        // Given straight to AppState instead of through the discovery stream, so the server is
        // connected when the call returns.
        state->handleDiscovered({server(DiscoveredBackend::Kind::lmStudio, QStringLiteral("127.0.0.1"), 1234)});
        ASSERT_EQ(state->availableModels(), models);
        if (activeModelID)
            state->selectModel(*activeModelID);
    }

    // The store's usual wait for another connection's lock is none, so refusals come at once.
    void reopenStoreWithoutLockWait()
    {
        auto reopened = SessionStore::open(dir.filePath(QStringLiteral("sessions.store")), SessionStore::Options{0});
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SessionStore>>(reopened));
        // The old store is closed by this assignment, so it has to happen before start(), which
        // hands AppState the plain pointer.
        store = std::move(std::get<std::unique_ptr<SessionStore>>(reopened));
    }

    QString sessionModel() const { return state->activeSession() ? state->activeSession()->modelId() : QString(); }

    // A stored session with `messages` messages, updated at `updated`.
    QMSession storeSession(const QString& title, const QDateTime& updated, int messages, const QString& modelID = {},
                           const QString& projectPath = {})
    {
        // The backend id carries the host and port that startOnServer() uses.
        QMSession session = QMSession::make(projectPath, modelID, QStringLiteral("serve-127.0.0.1-1234"));
        session.title = title;
        store->insertSession(session);
        for (int i = 0; i < messages; ++i)
            store->appendMessage(session.id, QMMessage::make(QStringLiteral("user"), StoredMessageContent{}, updated, {}));
        // Set after the messages are in and written on its own, so the stored time is `updated`
        // whatever appending did to it.
        session.updatedAt = updated;
        store->updateSession(session);
        return session;
    }
};

TEST_F(SessionsTest, NewSessionChoosesTheModel)
{
    struct Case {
        const char* name;
        QList<ModelInfo> models;
        std::optional<QString> activeModelID;
        QString expected; // empty: no session
    };
    // In the second case gone is not listed and a has no tools, so b wins although c has them too.
    // In the third nobody has tools and the first model is taken.
    const QList<Case> cases{
        {"the active model when listed", {serverModel("a", true), serverModel("b")}, "b", "b"},
        {"an active model that is not listed falls to the first with tools",
         {serverModel("a"), serverModel("b", true), serverModel("c", true)}, "gone", "b"},
        {"without tools anywhere, the first", {serverModel("a"), serverModel("b")}, "gone", "a"},
        {"an empty list makes no session", {}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh AppState; the store and the settings folder carry over from the
        // case before.
        TearDown();
        made.clear();
        startOnServer(c.models);
        if (c.activeModelID) {
            // Choosing an id that no server lists is allowed, and gone stays the active id.
            state->selectModel(*c.activeModelID);
            ASSERT_EQ(state->activeModelID(), c.activeModelID);
        }
        state->newSession(std::nullopt);
        EXPECT_EQ(sessionModel(), c.expected);
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(state->activeModelID(), c.activeModelID) << "newSession leaves the active model alone";
        }
    }
}

TEST_F(SessionsTest, NewSessionNeedsABackend)
{
    // The network source is chosen, but no server was reported, so there is no backend to run on.
    writeSettings(networkSettings());
    start();
    state->newSession(std::nullopt);
    EXPECT_EQ(state->activeSession(), nullptr);
}

TEST_F(SessionsTest, NewSessionProjectPath)
{
    startOnServer({serverModel("a", true)});
    state->newSession(std::nullopt);
    ASSERT_NE(state->activeSession(), nullptr);
    EXPECT_EQ(state->activeSession()->projectPath(), QString()) << "no path and none remembered";

    // A request without a path takes the remembered folder; the explicit path further down goes
    // before it.
    AppSettings remembered = state->settings();
    remembered.lastProjectPath = dir.path();
    state->updateSettings(remembered);
    state->newSession(std::nullopt);
    EXPECT_EQ(state->activeSession()->projectPath(), dir.path());

    state->newSession(QStringLiteral("/elsewhere"));
    EXPECT_EQ(state->activeSession()->projectPath(), QStringLiteral("/elsewhere"));
}

TEST_F(SessionsTest, ReplacingASessionDropsThePreviousOne)
{
    startOnServer({serverModel("a", true)});
    state->newSession(std::nullopt);
    // A QPointer turns null when its object is deleted, which lets the test watch the old session
    // go without touching freed memory.
    QPointer<AgentSession> first = state->activeSession();
    // Made after the first session, so the one signal counted below stands for the whole
    // replacement, not one for dropping and one for adding.
    QSignalSpy changed(state.get(), &AppState::activeSessionChanged);
    state->newSession(std::nullopt);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_NE(state->activeSession(), first.data());
    // The deletion need not happen within newSession(), so events are served until it has.
    EXPECT_TRUE(waitFor([&] { return first.isNull(); })) << "the replaced session is deleted";
}

TEST_F(SessionsTest, OpenProjectSavesTheFolderBeforeTheSession)
{
    startOnServer({serverModel("a", true)});
    QSignalSpy chooser(state.get(), &AppState::folderChooserRequested);
    // Only asks for the chooser; the folder comes back through openProject().
    state->openProjectFolder();
    EXPECT_EQ(chooser.count(), 1);

    // A cancelled chooser never calls openProject(): nothing changed so far.
    EXPECT_EQ(state->activeSession(), nullptr);
    EXPECT_FALSE(state->settings().lastProjectPath.has_value());

    std::optional<QString> savedWhenMade;
    // Reads the file at the moment the session changes. The value equals the project only if the
    // setting reached the disk before the signal.
    QObject::connect(state.get(), &AppState::activeSessionChanged, state.get(),
                     [&] { savedWhenMade = savedSettings().lastProjectPath; });
    const QString project = dir.filePath(QStringLiteral("project"));
    state->openProject(QUrl::fromLocalFile(project));
    EXPECT_EQ(savedWhenMade, project);
    ASSERT_NE(state->activeSession(), nullptr);
    EXPECT_EQ(state->activeSession()->projectPath(), project);
}

// The chooser opens beside the last project while its folder is there, else at home; never in
// the process's working folder.
TEST_F(SessionsTest, TheFolderChooserOpensBesideTheLastProject)
{
    startOnServer({serverModel("a", true)});
    QSignalSpy chooser(state.get(), &AppState::folderChooserRequested);
    const auto startFolder = [&] {
        state->openProjectFolder();
        // Takes the signal out of the spy, so each call looks at its own request and an absent one
        // gives an empty path.
        return chooser.isEmpty() ? QString() : chooser.takeLast().at(0).toUrl().toLocalFile();
    };
    EXPECT_EQ(startFolder(), QDir::homePath()) << "no project yet";

    const QString work = dir.filePath(QStringLiteral("work"));
    const QString project = work + QStringLiteral("/alpha");
    ASSERT_TRUE(QDir().mkpath(project));
    state->openProject(QUrl::fromLocalFile(project));
    // The project is work/alpha, and the chooser starts in its parent.
    EXPECT_EQ(startFolder(), work);
    ASSERT_TRUE(QDir(project).removeRecursively());
    EXPECT_EQ(startFolder(), work) << "the project is gone, the folder it was in is not";
    // With the parent gone as well nothing near the project is left, so the start is the home
    // folder again.
    ASSERT_TRUE(QDir(work).removeRecursively());
    EXPECT_EQ(startFolder(), QDir::homePath());
}

TEST_F(SessionsTest, OpenProjectRefusesAFolderThatIsNotLocal)
{
    startOnServer({serverModel("a", true)});
    state->openProject(QUrl(QStringLiteral("https://example.com/project")));
    EXPECT_EQ(state->activeSession(), nullptr);
    EXPECT_FALSE(state->settings().lastProjectPath.has_value());
    // The refusal names the address it was given, and neither a session nor a remembered folder
    // comes of it.
    EXPECT_TRUE(state->notice().contains(QStringLiteral("https://example.com/project")));
}

TEST_F(SessionsTest, UpdateSettingsKeepsTheOnDeviceSelection)
{
    start();
    // The manager owns the choice of on-device model. The settings handed over below name another
    // repo, and that one member is replaced by the manager's choice while the changed mode is
    // taken.
    manager->setSelectedRepo(catalogRepo(1));
    AppSettings given = state->settings();
    given.turnByTurnMode = true;
    given.embeddedModelRepo = QStringLiteral("something/else");
    state->updateSettings(given);
    EXPECT_EQ(state->settings().embeddedModelRepo, catalogRepo(1));
    EXPECT_TRUE(state->settings().turnByTurnMode);
    EXPECT_EQ(savedSettings().embeddedModelRepo, catalogRepo(1));
    EXPECT_TRUE(savedSettings().turnByTurnMode);
}

TEST_F(SessionsTest, UpdateSettingsFromQml)
{
    start();
    QSignalSpy changed(state.get(), &AppState::settingsChanged);
    state->updateSettings(QVariantMap{{QStringLiteral("turnByTurnMode"), true}});
    EXPECT_TRUE(state->settings().turnByTurnMode);
    EXPECT_EQ(changed.count(), 1);

    // A member of the wrong type changes nothing.
    state->updateSettings(QVariantMap{{QStringLiteral("compactionThreshold"), QStringLiteral("high")}});
    // The text high is no number, so the update is dropped: the threshold stays at 0.7 and no
    // change is signalled.
    EXPECT_DOUBLE_EQ(state->settings().compactionThreshold, 0.7);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(SessionsTest, RecentSessionsFilterAndOrder)
{
    startOnServer({serverModel("a", true)});
    // Offsets from one base set the order without waiting. The session without messages gets the
    // latest time, +500 s, so it would come first if its emptiness did not exclude it.
    const QDateTime base = QDateTime::currentDateTime().addDays(-10);
    storeSession(QStringLiteral("empty"), base.addSecs(500), 0);
    const QMSession older = storeSession(QStringLiteral("older"), base.addSecs(100), 1);
    const QMSession tieFirst = storeSession(QStringLiteral("tie"), base.addSecs(200), 2);
    const QMSession newest = storeSession(QStringLiteral("newest"), base.addSecs(300), 1);

    QStringList titles;
    for (const QMSession& session : state->recentSessions())
        titles << session.title;
    EXPECT_EQ(titles, (QStringList{"newest", "tie", "older"})) << "no session without messages, newest first";

    state->resumeSession(newest);
    titles.clear();
    for (const QMSession& session : state->recentSessions())
        titles << session.title;
    EXPECT_EQ(titles, (QStringList{"tie", "older"})) << "never the active session's own";
    Q_UNUSED(older);
    Q_UNUSED(tieFirst);
}

TEST_F(SessionsTest, RecentSessionsKeepsTheThirtyNewest)
{
    startOnServer({serverModel("a", true)});
    const QDateTime base = QDateTime::currentDateTime().addDays(-10);
    // s0 to s30 are 31 sessions a second apart. Sorted newest first and cut at thirty, the list
    // runs from s30 to s1, and s0 falls off.
    for (int i = 0; i < 31; ++i)
        storeSession(QStringLiteral("s%1").arg(i), base.addSecs(i), 1);
    const QList<QMSession> recent = state->recentSessions();
    ASSERT_EQ(recent.size(), 30);
    EXPECT_EQ(recent.first().title, QStringLiteral("s30"));
    EXPECT_EQ(recent.last().title, QStringLiteral("s1"));
    EXPECT_EQ(state->recentSessionList().size(), 30);
}

TEST_F(SessionsTest, ResumeSessionChoosesTheModel)
{
    struct Case {
        const char* name;
        QString storedModel;
        std::optional<QString> activeModelID;
        QString expected;
    };
    // In the third case a is taken although b and c have tools; newSession() would have chosen b
    // there.
    const QList<Case> cases{
        {"the stored model when listed", "b", "a", "b"},
        {"the active model when the stored one is gone", "gone", "c", "c"},
        {"else the first (no tools rule)", "gone", std::nullopt, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        made.clear();
        startOnServer({serverModel("a"), serverModel("b", true), serverModel("c", true)});
        // A server's listing leaves the active model unset until one is chosen.
        ASSERT_EQ(state->activeModelID(), std::nullopt);
        if (c.activeModelID)
            state->selectModel(*c.activeModelID);
        const QMSession stored = storeSession(QStringLiteral("t"), QDateTime::currentDateTime(), 1, c.storedModel);
        state->resumeSession(stored);
        EXPECT_EQ(sessionModel(), c.expected);
        // In the first case a was active and becomes b, whereas newSession() keeps the active id.
        EXPECT_EQ(state->activeModelID(), c.expected) << "resume makes its model the active one";
        ASSERT_NE(state->activeSession(), nullptr);
        EXPECT_EQ(state->activeSession()->storedSession().id, stored.id);
    }
}

TEST_F(SessionsTest, ResumeSessionRemembersItsProject)
{
    startOnServer({serverModel("a", true)});
    AppSettings remembered = state->settings();
    remembered.lastProjectPath = QStringLiteral("/kept");
    state->updateSettings(remembered);

    state->resumeSession(storeSession(QStringLiteral("no project"), QDateTime::currentDateTime(), 1));
    EXPECT_EQ(savedSettings().lastProjectPath, QStringLiteral("/kept")) << "an empty path leaves it";

    state->resumeSession(storeSession(QStringLiteral("with project"), QDateTime::currentDateTime(), 1,
                                      QStringLiteral("a"), QStringLiteral("/work/p")));
    EXPECT_EQ(state->activeSession()->projectPath(), QStringLiteral("/work/p"));
    EXPECT_EQ(savedSettings().lastProjectPath, QStringLiteral("/work/p"));
}

// A resumed history loads in the background. A resume or a new session started meanwhile wins:
// the active session is the last one asked for, and the history still loading never shows up
// in it, however late it comes.
TEST_F(SessionsTest, WhatIsStartedWhileAHistoryLoadsWins)
{
    startOnServer({serverModel("a", true)});
    // Writes real texts, title plus number, unlike storeSession(), so a message that lands in the
    // wrong session can be recognised.
    const auto storeTexts = [this](const QString& title, int count) {
        QMSession session = QMSession::make(QString(), QStringLiteral("a"), QStringLiteral("serve-127.0.0.1-1234"));
        session.title = title;
        store->insertSession(session);
        for (int i = 0; i < count; ++i) {
            const Message message = Message::make(Role::user, content::Text{title + QString::number(i)});
            store->appendMessage(session.id, QMMessage::make(QStringLiteral("user"),
                                                             StoredMessageContent::fromMessage(message),
                                                             QDateTime::currentDateTime(), {}));
        }
        return session;
    };
    const QMSession loading = storeTexts(QStringLiteral("loading"), 50);
    const QMSession other = storeTexts(QStringLiteral("other"), 2);
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        QStringList expected; // the texts the active session ends with
    };
    const QList<Case> cases{
        {"another resume", [&] { state->resumeSession(other); }, {"other0", "other1"}},
        {"a new session", [&] { state->newSession(); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->resumeSession(loading);
        // Resuming returns with the history still loading. This is checked because the case proves
        // nothing if loading is already over.
        ASSERT_TRUE(state->activeSession()->isLoading());
        c.meanwhile();
        AgentSession* winner = state->activeSession();
        ASSERT_NE(winner->storedSession().id, loading.id);
        // First the background read is finished, then events are served so that its late result is
        // delivered. Only after both could loading0 and the others turn up in the wrong session.
        QThreadPool::globalInstance()->waitForDone();
        serveEvents(100ms);
        EXPECT_EQ(state->activeSession(), winner);
        EXPECT_FALSE(winner->isLoading());
        QStringList texts;
        for (const Message& message : winner->messages())
            texts << std::get<content::Text>(message.content).text;
        EXPECT_EQ(texts, c.expected);
    }
}

TEST_F(SessionsTest, ResumeByIdFromQml)
{
    startOnServer({serverModel("a", true)});
    const QMSession stored = storeSession(QStringLiteral("t"), QDateTime::currentDateTime(), 1, QStringLiteral("a"));
    state->resumeSession(QStringLiteral("not an id"));
    // A well-formed id that no stored session has; like the text before it, it changes nothing.
    state->resumeSession(QUuid::createUuid().toString());
    EXPECT_EQ(state->activeSession(), nullptr);
    // The id is also understood without the braces that toString() adds by default.
    state->resumeSession(stored.id.toString(QUuid::WithoutBraces));
    ASSERT_NE(state->activeSession(), nullptr);
    EXPECT_EQ(state->activeSession()->storedSession().id, stored.id);
}

TEST_F(SessionsTest, FileWritesAreCounted)
{
    startOnServer({serverModel("a", true)});
    state->newSession(std::nullopt);
    QSignalSpy counted(state.get(), &AppState::fileWriteCountChanged);
    // Emits the session's signal by hand, so no tool or file is involved, only the counting.
    emit state->activeSession()->fileWritten(QUrl::fromLocalFile(QStringLiteral("/p/a.txt")));
    emit state->activeSession()->fileWritten(QUrl::fromLocalFile(QStringLiteral("/p/b.txt")));
    EXPECT_EQ(state->fileWriteCount(), 2);
    EXPECT_EQ(counted.count(), 2);
}

TEST_F(SessionsTest, OpenedFileURLNotifiesOnlyOnChange)
{
    start();
    QSignalSpy changed(state.get(), &AppState::openedFileURLChanged);
    const QUrl file = QUrl::fromLocalFile(QStringLiteral("/p/a.txt"));
    state->setOpenedFileURL(file);
    // Setting the same address again is not a change, so the count stays at one.
    state->setOpenedFileURL(file);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(SessionsTest, FirstSessionOnDeviceWhenModelsArePresent)
{
    // Before start(), so the manager finds the weights when it is created.
    placeOnDeviceModel(catalogRepo(0));
    start();
    // The on-device listing is finished before the window shows: the first show finds its model.
    state->ensureFirstSession();
    ASSERT_NE(state->activeSession(), nullptr);
    EXPECT_EQ(sessionModel(), catalogRepo(0));
    AgentSession* first = state->activeSession();
    state->ensureFirstSession();
    EXPECT_EQ(state->activeSession(), first) << "a second show keeps the session";
}

TEST_F(SessionsTest, FirstSessionWaitsForAServer)
{
    writeSettings(networkSettings());
    start();
    state->ensureFirstSession();
    EXPECT_EQ(state->activeSession(), nullptr);
    // A project chosen while there is nothing to run is kept for the session that follows.
    const QString project = dir.filePath(QStringLiteral("project"));
    // There is no backend yet, so no session is made, but the path is held until one can be.
    state->openProject(QUrl::fromLocalFile(project));
    EXPECT_EQ(state->activeSession(), nullptr);

    state->handleDiscovered({server(DiscoveredBackend::Kind::lmStudio, QStringLiteral("127.0.0.1"), 1234)});
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(state->activeSession(), nullptr) << "no models yet";
    // No listAnswer was set, so the listing has been waiting since the server was reported. The
    // answer makes the earlier request for a first session come true, with the project asked for
    // meanwhile.
    made.first().backend->answerList({serverModel("a", true)});
    ASSERT_TRUE(waitFor([&] { return state->activeSession() != nullptr; }))
        << "the first-show session follows the late listing";
    EXPECT_EQ(sessionModel(), QStringLiteral("a"));
    EXPECT_EQ(state->activeSession()->projectPath(), project);
}

// While the store is still being opened at start-up the window shows without a session; what the
// user asks for meanwhile (the first session, a project) happens once the store is handed over.
TEST_F(SessionsTest, SessionsWaitForTheStoreThatOpensAfterTheWindow)
{
    placeOnDeviceModel(catalogRepo(0));
    // Goes through the fixture's own store, which is open; only AppState has to do without it
    // until useStore().
    storeSession(QStringLiteral("older"), QDateTime::currentDateTime().addDays(-1), 2);
    storeOpensLater = true;
    start();
    EXPECT_FALSE(state->isStoreReady());
    state->ensureFirstSession();
    const QString project = dir.filePath(QStringLiteral("project"));
    state->openProject(QUrl::fromLocalFile(project));
    EXPECT_EQ(state->activeSession(), nullptr);
    // Without a store the list is empty, although the older session is already in the file.
    EXPECT_TRUE(state->recentSessions().isEmpty());

    int readyChanges = 0;
    QObject::connect(state.get(), &AppState::storeReadyChanged, [&] { ++readyChanges; });
    // The second argument carries what opening the store had to say, which becomes the notice. The
    // requests made before, for a first session and for a project, end in a session with that
    // project.
    state->useStore(store.get(), {QStringLiteral("The session store could not be read.")});
    EXPECT_TRUE(state->isStoreReady());
    EXPECT_EQ(readyChanges, 1);
    EXPECT_EQ(state->notice(), QStringLiteral("The session store could not be read."));
    ASSERT_NE(state->activeSession(), nullptr);
    EXPECT_EQ(state->activeSession()->projectPath(), project);
    // The new session is active and has no messages, so only the stored one is listed.
    ASSERT_EQ(state->recentSessions().size(), 1);
    EXPECT_EQ(state->recentSessions().first().title, QStringLiteral("older"));
}

TEST_F(SessionsTest, NoFirstSessionWithoutModels)
{
    start(); // on-device, nothing downloaded
    state->ensureFirstSession();
    EXPECT_TRUE(state->availableModels().isEmpty());
    EXPECT_EQ(state->activeSession(), nullptr);
    // Asking outright makes no difference when there is no model to run.
    state->newSession(std::nullopt);
    EXPECT_EQ(state->activeSession(), nullptr);
}

TEST_F(SessionsTest, DamagedSettingsFileGivesTheDefaults)
{
    // The start of the text can be read and names the network, but a damaged file counts as a
    // whole: the defaults apply and the on-device backend is active.
    dir.write(QStringLiteral("settings.json"), "{\"inferenceSource\": \"network\", broken");
    start();
    EXPECT_EQ(state->settings(), AppSettings{});
    EXPECT_EQ(activeBackendId(), QStringLiteral("embedded-mlx"));
    EXPECT_EQ(TempDir::read(settingsPath()), QByteArray("{\"inferenceSource\": \"network\", broken"))
        << "nothing is written until the next change";
}

TEST_F(SessionsTest, SettingsThatCannotBeSavedStayInMemory)
{
    ASSERT_TRUE(QDir().mkpath(settingsPath())); // a folder where the file belongs
    start();
    state->selectModel(QStringLiteral("chosen"));
    // The choice holds in memory although its save failed, and the folder in the way is left
    // alone.
    EXPECT_EQ(state->settings().defaultModelID, QStringLiteral("chosen"));
    EXPECT_EQ(state->activeModelID(), QStringLiteral("chosen"));
    EXPECT_TRUE(QFileInfo(settingsPath()).isDir());
}

// A change that cannot be written says why, for as long as saving fails; the next save that
// works clears it.
TEST_F(SessionsTest, AFailedSaveIsShownUntilASaveWorks)
{
    ASSERT_TRUE(QDir().mkpath(settingsPath())); // a folder where the file belongs
    start();
    QSignalSpy changed(state.get(), &AppState::settingsSaveErrorChanged);
    state->selectModel(QStringLiteral("chosen"));
    // Compared up to the bracket, as the reason behind it comes from the failed write.
    EXPECT_TRUE(state->settingsSaveError().startsWith(QStringLiteral("Couldn\u2019t save the settings (")))
        << state->settingsSaveError().toStdString();
    EXPECT_TRUE(state->settingsSaveError().contains(QStringLiteral("until Quillmoor quits")));
    state->selectModel(QStringLiteral("other"));
    EXPECT_EQ(changed.count(), 1) << "the same failure again is no change";

    // With the folder out of the way the file can be written; clearing the error is the second
    // change.
    ASSERT_TRUE(QDir(settingsPath()).removeRecursively());
    state->selectModel(QStringLiteral("third"));
    EXPECT_TRUE(state->settingsSaveError().isEmpty());
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(savedSettings().defaultModelID, QStringLiteral("third"));
}

// A conversation the store refuses is shown while that session is the shown one; a save of it
// that works clears the notice.
TEST_F(SessionsTest, TheShownSessionsStoreFailureIsShown)
{
    // The store waits for no lock, and another connection holds its write lock.
    ASSERT_NO_FATAL_FAILURE(reopenStoreWithoutLockWait());
    startOnServer({serverModel("a", true), serverModel("b", true)});
    auto locker = std::make_unique<SqliteDb>(SqliteDb::open(store->path()));
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write, so the
    // store's next write is refused.
    locker->exec("BEGIN IMMEDIATE");

    QSignalSpy changed(state.get(), &AppState::sessionSaveErrorChanged);
    // The session is made and shown although the store refused it.
    state->newSession(std::nullopt);
    ASSERT_NE(state->activeSession(), nullptr);
    EXPECT_EQ(state->sessionSaveError(), state->activeSession()->storeError());
    EXPECT_TRUE(state->sessionSaveError().startsWith(QStringLiteral("Couldn\u2019t save this conversation (")))
        << state->sessionSaveError().toStdString();
    EXPECT_EQ(changed.count(), 1);
    state->selectModel(QStringLiteral("b")); // the session's save fails the same way
    EXPECT_EQ(changed.count(), 1);

    // Another session shown: its own state counts.
    locker->exec("COMMIT");
    // Can be stored now that the lock is free. The notice follows the shown session, so the
    // earlier one's failure no longer counts.
    state->newSession(std::nullopt);
    EXPECT_TRUE(state->sessionSaveError().isEmpty());
    EXPECT_EQ(changed.count(), 2);

    // A save that works clears it while the session is shown.
    locker->exec("BEGIN IMMEDIATE");
    state->newSession(std::nullopt);
    EXPECT_FALSE(state->sessionSaveError().isEmpty());
    locker->exec("COMMIT");
    const QUuid refused = state->activeSession()->storedSession().id;
    state->selectModel(QStringLiteral("a"));
    EXPECT_TRUE(state->sessionSaveError().isEmpty());
    // Set, cleared by the switch, set again, cleared by the save: four changes.
    EXPECT_EQ(changed.count(), 4);
    // The insert refused earlier is made good by the later save, so the session is in the store
    // and not just free of its notice.
    const QList<QMSession> stored = store->fetchAllSessions();
    EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [&](const QMSession& s) { return s.id == refused; }));
}

// Closing the window: what the store refused is saved once more, waiting a while for another
// connection's lock; what still cannot be saved is counted for the user. A replaced session
// keeps what it holds back, and keeps trying, until the store takes it.
TEST_F(SessionsTest, ClosingSavesWhatTheStoreRefusedOrSaysWhatWouldBeLost)
{
    // Short, so that the replaced session tries several times within the 200 ms served below, and
    // fails each time.
    sessionOptions.saveRetryInterval = 50ms;
    quitSaveWait = 200ms;
    ASSERT_NO_FATAL_FAILURE(reopenStoreWithoutLockWait());
    startOnServer({serverModel("a", true)});
    SqliteDb locker = SqliteDb::open(store->path());
    locker.exec("BEGIN IMMEDIATE");

    // Sends a text and waits for the turn to end; the scripted backend's stream is empty, so that
    // is soon. Gives the number of messages the session could not store.
    const auto converse = [&](const QString& text) {
        AgentSession* session = state->activeSession();
        session->send(text);
        EXPECT_TRUE(waitFor([&] { return !session->isBusy(); }));
        return session->unsavedMessageCount();
    };
    state->newSession(std::nullopt);
    const QPointer<AgentSession> first = state->activeSession();
    const int firstUnsaved = converse(QStringLiteral("one"));
    ASSERT_GE(firstUnsaved, 1);
    state->newSession(std::nullopt);
    serveEvents(200ms);
    ASSERT_FALSE(first.isNull()) << "a replaced session stays while it holds messages back";
    // Both sessions count, the replaced one and the shown one.
    const int unsaved = firstUnsaved + converse(QStringLiteral("two"));

    // An empty text means everything is stored; otherwise it is the warning to show. The lock is
    // not let go during this call, so the wait of 200 ms runs out.
    const QString told = state->saveBeforeQuit();
    EXPECT_TRUE(told.startsWith(QStringLiteral("%1 messages of your conversations couldn\u2019t be saved (").arg(unsaved)))
        << told.toStdString();
    // Part of SQLite's own message for a held lock, which shows that the reason reaches the user.
    EXPECT_TRUE(told.contains(QStringLiteral("locked"))) << told.toStdString();
    EXPECT_TRUE(told.endsWith(QStringLiteral("If you quit now, they are lost."))) << told.toStdString();

    locker.exec("COMMIT");
    EXPECT_TRUE(state->saveBeforeQuit().isEmpty());
    EXPECT_TRUE(waitFor([&] { return first.isNull(); })) << "the replaced session goes once its messages are in";
    const QList<QMSession> stored = store->fetchSessionsWithMessages();
    EXPECT_EQ(stored.size(), 2);
    qint64 storedMessages = 0;
    for (const QMSession& session : stored)
        storedMessages += store->messageCount(session.id);
    // The total equals the number held back: none was lost, and none was stored twice by the
    // repeated tries.
    EXPECT_EQ(storedMessages, unsaved);
}

// Closing while another process holds the store: the tries to save go on in the background, so
// the window's events keep being served, and end as soon as the lock is let go, or when the
// quit wait is over with what would be lost.
TEST_F(SessionsTest, SavingBeforeQuitDoesNotHoldTheWindow)
{
    sessionOptions.saveRetryInterval = 10min; // only the quit's tries save
    // Ten minutes is far beyond the test's waits, so only the release of the lock can end the
    // saving.
    quitSaveWait = 10min;
    ASSERT_NO_FATAL_FAILURE(reopenStoreWithoutLockWait());
    startOnServer({serverModel("a", true)});
    state->newSession(std::nullopt);
    EXPECT_TRUE(state->startSaveBeforeQuit()) << "nothing kept back: the window may close at once";
    EXPECT_FALSE(state->isSavingBeforeQuit());

    auto locker = std::make_unique<SqliteDb>(SqliteDb::open(store->path()));
    locker->exec("BEGIN IMMEDIATE");
    AgentSession* session = state->activeSession();
    session->send(QStringLiteral("one"));
    ASSERT_TRUE(waitFor([&] { return !session->isBusy(); }));
    const int unsaved = session->unsavedMessageCount();
    ASSERT_GE(unsaved, 1);

    QSignalSpy finished(state.get(), &AppState::saveBeforeQuitFinished);
    // False means the window must stay open until saveBeforeQuitFinished arrives. Before, with
    // nothing held back, the answer was true and no saving began.
    EXPECT_FALSE(state->startSaveBeforeQuit());
    EXPECT_TRUE(state->isSavingBeforeQuit());
    EXPECT_FALSE(state->startSaveBeforeQuit()) << "a second close while saving starts nothing new";
    int served = 0;
    QTimer ticker;
    // Counts timer events. They come only while the event loop runs, so twenty of them show that
    // the tries do not block this thread.
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++served; });
    ticker.start(1);
    EXPECT_TRUE(waitFor([&] { return served >= 20; })) << "events are served while the store is held";
    // The lock is still held, so the saving cannot have ended.
    EXPECT_TRUE(finished.isEmpty());

    locker->exec("COMMIT");
    ASSERT_TRUE(waitFor([&] { return !finished.isEmpty(); }));
    // The signal carries the same kind of text as saveBeforeQuit(); empty means nothing is lost.
    EXPECT_EQ(finished.first().first().toString(), QString());
    EXPECT_FALSE(state->isSavingBeforeQuit());
    EXPECT_EQ(session->unsavedMessageCount(), 0);
    EXPECT_EQ(store->messageCount(session->storedSession().id), unsaved);
}

TEST_F(SessionsTest, SavingBeforeQuitEndsWithWhatWouldBeLost)
{
    sessionOptions.saveRetryInterval = 10min;
    // Here the wait runs out first: the lock is held past the 200 ms, and the long retry interval
    // keeps the session's own tries out of it.
    quitSaveWait = 200ms;
    ASSERT_NO_FATAL_FAILURE(reopenStoreWithoutLockWait());
    startOnServer({serverModel("a", true)});
    state->newSession(std::nullopt);
    SqliteDb locker = SqliteDb::open(store->path());
    locker.exec("BEGIN IMMEDIATE");
    AgentSession* session = state->activeSession();
    session->send(QStringLiteral("one"));
    ASSERT_TRUE(waitFor([&] { return !session->isBusy(); }));

    QSignalSpy finished(state.get(), &AppState::saveBeforeQuitFinished);
    QSignalSpy running(state.get(), &AppState::savingBeforeQuitChanged);
    EXPECT_FALSE(state->startSaveBeforeQuit());
    ASSERT_TRUE(waitFor([&] { return !finished.isEmpty(); }));
    const QString told = finished.first().first().toString();
    // Stops at message, which fits both one message and several.
    EXPECT_TRUE(told.startsWith(QStringLiteral("%1 message").arg(session->unsavedMessageCount()))) << told.toStdString();
    EXPECT_TRUE(told.contains(QStringLiteral("locked"))) << told.toStdString();
    EXPECT_FALSE(state->isSavingBeforeQuit());
    // Once when saving began and once when it gave up.
    EXPECT_EQ(running.count(), 2);
    EXPECT_FALSE(state->startSaveBeforeQuit()) << "closing again tries again";
    // The second try is already under way when the lock is released, so it ends with the empty
    // text.
    locker.exec("COMMIT");
    ASSERT_TRUE(waitFor([&] { return finished.size() == 2; }));
    EXPECT_EQ(finished.last().first().toString(), QString());
}

} // namespace
} // namespace qmtest
