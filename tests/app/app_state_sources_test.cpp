// AppState: discovery, servers, the on-device source and the model choice.
#include "app_state_fixture.h"

#include <QSignalSpy>

namespace qmtest {
namespace {

using Kind = DiscoveredBackend::Kind;

// Adds two ways of starting the state to the shared fixture. Both write the settings file first
// and call start() last, so the state comes up with the source and model choice a test needs.
class SourcesTest : public AppStateFixture {
protected:
    // The source is overwritten whatever the caller passes, so a test can fill in only the fields
    // it cares about, as the token test does with the manual host and port.
    void startOnNetwork(AppSettings settings = networkSettings())
    {
        settings.inferenceSource = AppSettings::InferenceSource::network;
        writeSettings(settings);
        start();
    }

    // Catalog models 0 and 1 are downloaded.
    void startOnDeviceWithSavedChoice(const QString& repo)
    {
        // Models 0 and 1 are present, so a saved repo of 0 or 1 can be used while catalogRepo(2)
        // stands for a choice that is not downloaded. They must be placed before start(), which
        // lists what is there.
        placeOnDeviceModel(catalogRepo(0));
        placeOnDeviceModel(catalogRepo(1));
        // Only the repo is set. The source keeps its default, and the tests using this helper rely
        // on that default being on-device.
        AppSettings settings;
        settings.embeddedModelRepo = repo;
        writeSettings(settings);
        start();
    }
};

// Being on this computer counts first, then the kind of server, and the kind decides only between
// loopback servers. When every server is remote, the first in the list is taken whatever its kind.
TEST_F(SourcesTest, DiscoveryPrefersLoopbackServers)
{
    struct Case {
        const char* name;
        QList<DiscoveredBackend> list;
        QString expected;
    };
    const QList<Case> cases{
        {"a loopback Ollama before a remote Sablewren server",
         {server(Kind::sablewrenServe, "10.0.0.7", 8080), server(Kind::ollama, "127.0.0.1", 11434)},
         "ollama-127.0.0.1-11434"},
        {"a loopback Sablewren server wins",
         {server(Kind::ollama, "127.0.0.1", 11434), server(Kind::sablewrenServe, "10.0.0.7", 8080),
          server(Kind::sablewrenServe, "localhost", 8080)},
         "serve-localhost-8080"},
        {"only remote servers: the first",
         {server(Kind::lmStudio, "10.0.0.8", 1234), server(Kind::sablewrenServe, "10.0.0.7", 8080)},
         "serve-10.0.0.8-1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a state with no server yet, because an active server is kept when a new
        // list arrives. TearDown() therefore also runs before the first start and must cope with
        // having nothing to take down.
        TearDown();
        made.clear();
        startOnNetwork();
        state->handleDiscovered(c.list);
        EXPECT_EQ(activeBackendId(), c.expected);
        // The whole list is published, including the servers that were not chosen.
        EXPECT_EQ(state->discoveredBackends().size(), c.list.size());
    }
}

// Automatic connection happens only while no server is active. Later lists update what is shown
// but must not pull the user off a working server, even when a preferred kind turns up on
// loopback.
TEST_F(SourcesTest, DiscoveryKeepsTheActiveServer)
{
    startOnNetwork();
    const DiscoveredBackend lmStudio = server(Kind::lmStudio, "127.0.0.1", 1234);
    state->handleDiscovered({lmStudio});
    ASSERT_EQ(made.size(), 1);
    // The first listing is answered so that the connection is settled. The counts below then show
    // whether the second discovery created another backend or asked this one for its models again.
    made[0].backend->answerList({serverModel("a")});

    // The same address found again (a new entry with the same derived id) and a better server.
    state->handleDiscovered({server(Kind::lmStudio, "127.0.0.1", 1234), server(Kind::sablewrenServe, "localhost", 9)});
    EXPECT_EQ(made.size(), 1) << "no reconnection";
    EXPECT_EQ(made[0].backend->listings, 1) << "no new listing";
    EXPECT_EQ(state->discoveredBackends().size(), 2);

    // The active server is missing from this list too, so vanishing from discovery does not
    // disconnect it.
    state->handleDiscovered({});
    EXPECT_EQ(activeBackendId(), QStringLiteral("serve-127.0.0.1-1234")) << "an empty list connects nothing";
}

// With the on-device source, found servers are offered but never connected to by themselves: the
// list grows to one entry while no network backend is created.
TEST_F(SourcesTest, DiscoveryOnDeviceOnlyLists)
{
    start();
    ASSERT_EQ(activeBackendId(), QStringLiteral("embedded-mlx"));
    state->handleDiscovered({server(Kind::lmStudio, "127.0.0.1", 1234)});
    EXPECT_EQ(activeBackendId(), QStringLiteral("embedded-mlx"));
    EXPECT_TRUE(made.isEmpty());
    EXPECT_EQ(state->discoveredBackends().size(), 1);
}

// Here the lists arrive through the discovery stream instead of a direct handleDiscovered() call,
// so the test has to let events run before it looks. The second list proves that reading goes on
// after the first.
TEST_F(SourcesTest, DiscoveryStreamIsReadForTheLifeOfTheState)
{
    startOnNetwork();
    discovery.send({server(Kind::lmStudio, "127.0.0.1", 1234)});
    ASSERT_TRUE(waitFor([&] { return state->discoveredBackends().size() == 1; }));
    EXPECT_EQ(activeBackendId(), QStringLiteral("serve-127.0.0.1-1234"));
    discovery.send({server(Kind::lmStudio, "127.0.0.1", 1234), server(Kind::ollama, "127.0.0.1", 11434)});
    ASSERT_TRUE(waitFor([&] { return state->discoveredBackends().size() == 2; }));

    // An ending stream keeps the last list.
    discovery.producer->fail(std::make_exception_ptr(std::runtime_error("browser gone")));
    // Nothing is expected to change, so there is no condition to wait for. The pending events are
    // served first, otherwise the check would pass before the failure had been delivered.
    serveEvents();
    EXPECT_EQ(state->discoveredBackends().size(), 2);
}

TEST_F(SourcesTest, TokenGoesOnlyToItsOwnServer)
{
    struct Case {
        const char* name;
        DiscoveredBackend server;
        bool getsToken;
    };
    const QList<Case> cases{
        {"the entered host and port", server(Kind::lmStudio, "10.0.0.5", 1234), true},
        {"another port", server(Kind::lmStudio, "10.0.0.5", 1235), false},
        {"another host", server(Kind::lmStudio, "10.0.0.6", 1234), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        made.clear();
        AppSettings settings;
        settings.manualBackendHost = QStringLiteral("10.0.0.5");
        settings.manualBackendPort = 1234;
        // The token goes into the credential store and not into the settings, and it is there
        // before the state starts.
        credentials.write(QStringLiteral("manualBackendAuthToken"), QStringLiteral("secret"));
        startOnNetwork(settings);
        state->connectTo(c.server);
        ASSERT_EQ(made.size(), 1);
        // A server without a right to the token must get no value at all, which differs from an
        // empty string.
        EXPECT_EQ(made[0].token, c.getsToken ? std::optional<QString>(QStringLiteral("secret")) : std::nullopt);
    }
}

// connectTo() only changes the connection. The saved settings, the manual connection status and a
// model already chosen stay as they were, even when the new server does not list that model.
TEST_F(SourcesTest, ConnectToLeavesSettingsAndModelChoiceAlone)
{
    startOnNetwork();
    state->selectModel(QStringLiteral("x"));
    // Taken after selectModel(), because choosing a model changes the settings by itself and would
    // otherwise look like an effect of connectTo().
    const AppSettings before = state->settings();
    state->connectTo(server(Kind::lmStudio, "127.0.0.1", 1234));
    made[0].backend->answerList({serverModel("a"), serverModel("b")});
    ASSERT_TRUE(waitFor([&] { return state->availableModels().size() == 2; }));
    EXPECT_EQ(state->activeModelID(), QStringLiteral("x"));
    EXPECT_EQ(state->settings(), before);
    EXPECT_EQ(state->manualConnection(), ManualConnectionStatus::idle());
}

// A listing is applied only if it succeeds and its server is still the active one. Until then the
// previous server's models stay visible, so the list never goes blank during a switch.
TEST_F(SourcesTest, StaleAndFailedListingsChangeNothing)
{
    startOnNetwork();
    state->connectTo(server(Kind::lmStudio, "127.0.0.1", 1234));
    made[0].backend->answerList({serverModel("first")});
    ASSERT_TRUE(waitFor([&] { return state->availableModels().size() == 1; }));

    // A second server is chosen while its listing and a third's are under way.
    state->connectTo(server(Kind::lmStudio, "10.0.0.2", 1234));
    state->connectTo(server(Kind::ollama, "10.0.0.3", 11434));
    made[1].backend->answerList({serverModel("stale-1"), serverModel("stale-2")});
    serveEvents();
    EXPECT_EQ(state->availableModels(), QList<ModelInfo>{serverModel("first")}) << "a list from a server no longer active";

    made[2].backend->failList();
    serveEvents();
    EXPECT_EQ(state->availableModels(), QList<ModelInfo>{serverModel("first")}) << "a failed listing changes nothing";
    // The failed listing does not undo the switch: the third server remains active while the
    // models shown are still those of the first.
    EXPECT_EQ(activeBackendId(), QStringLiteral("ollama-10.0.0.3-11434"));
}

// The entered host is judged by its text. Exactly "localhost", "::1" and addresses starting with
// 127 count as loopback. The match is case-sensitive, and a longer name that begins with localhost
// does not count.
TEST_F(SourcesTest, ConnectManualLoopbackRule)
{
    struct Case {
        QString host;
        bool loopback;
    };
    const QList<Case> cases{{"localhost", true},  {"127.0.0.1", true},  {"127.8.9.1", true}, {"::1", true},
                            {"LOCALHOST", false}, {"localhost.localdomain", false}, {"10.0.0.5", false}};
    startOnNetwork();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        state->connectManual(c.host, 1234, QString());
        // last() must not be called on an empty list, so the test stops here if no backend was
        // created. The list grows with each case, and the newest entry belongs to the current
        // host.
        ASSERT_FALSE(made.isEmpty());
        EXPECT_EQ(made.last().server.kind, Kind::manual);
        EXPECT_EQ(made.last().server.isLoopback, c.loopback);
    }
}

// The host, port and source go to the settings file, while the token goes to the credential store
// and to the new backend.
TEST_F(SourcesTest, ConnectManualKeepsTheTokenOutOfTheFile)
{
    startOnNetwork();
    // Both answers are set before the backend is used, so the whole check finishes inside
    // connectManual() and the results can be read without waiting.
    prepareBackend = [](ScriptedBackend& backend) {
        backend.availableAnswer = true;
        backend.listAnswer = readyList({});
    };
    state->connectManual(QStringLiteral("10.0.0.5"), 1234, QStringLiteral("secret"));
    EXPECT_EQ(made.last().token, QStringLiteral("secret"));
    EXPECT_EQ(credentials.peek(QStringLiteral("manualBackendAuthToken")), QStringLiteral("secret"));
    // The raw file is searched instead of the parsed settings, so the token would be found under
    // any key.
    EXPECT_FALSE(TempDir::read(settingsPath()).contains("secret"));
    EXPECT_EQ(savedSettings().manualBackendHost, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(savedSettings().manualBackendPort, 1234);
    EXPECT_EQ(savedSettings().inferenceSource, AppSettings::InferenceSource::network);

    // Connecting to the same address without a token also forgets the stored one. Otherwise it
    // would be picked up again for this host and port.
    state->connectManual(QStringLiteral("10.0.0.5"), 1234, QString());
    EXPECT_EQ(made.last().token, std::nullopt);
    EXPECT_EQ(credentials.peek(QStringLiteral("manualBackendAuthToken")), std::nullopt) << "an empty token removes it";
}

// Follows a manual connection through connecting, online and offline. The backend becomes active
// at once, before the server has answered, and the models are applied once it has.
TEST_F(SourcesTest, ConnectManualCheck)
{
    startOnNetwork();
    // Only the listing is prepared. The availability answer is left open, which holds the check at
    // connecting until the test calls answerAvailable().
    prepareBackend = [](ScriptedBackend& backend) { backend.listAnswer = readyList({serverModel("m1"), serverModel("m2")}); };
    state->connectManual(QStringLiteral("192.168.1.10"), 1234, QString());
    EXPECT_EQ(state->manualConnection(), ManualConnectionStatus::connecting());
    EXPECT_EQ(activeBackendId(), QStringLiteral("serve-192.168.1.10-1234"));

    made.last().backend->answerAvailable(true);
    ASSERT_TRUE(waitFor([&] { return state->manualConnection() == ManualConnectionStatus::online(); }));
    EXPECT_EQ(state->availableModels().size(), 2);
    // No model had been chosen, so the first one listed is used.
    EXPECT_EQ(state->activeModelID(), QStringLiteral("m1"));

    // The same server stops answering: the earlier models stay.
    state->connectManual(QStringLiteral("192.168.1.10"), 1234, QString());
    made.last().backend->answerAvailable(false);
    // Only the state is compared, because an offline status also carries a message and would not
    // equal one with another text.
    ASSERT_TRUE(waitFor([&] { return state->manualConnection().state == ManualConnectionStatus::State::offline; }));
    EXPECT_EQ(state->manualConnection().message, QString::fromUtf8("Couldn\u2019t reach 192.168.1.10:1234"));
    EXPECT_EQ(state->availableModels().size(), 2);
    EXPECT_EQ(state->manualConnectionStateText(), QStringLiteral("offline"));
}

// A server that answers but lists no models is still online. An empty list is a valid result, and
// the active model stays unset.
TEST_F(SourcesTest, ConnectManualServerWithoutModels)
{
    startOnNetwork();
    prepareBackend = [](ScriptedBackend& backend) {
        backend.availableAnswer = true;
        backend.listAnswer = readyList({});
    };
    state->connectManual(QStringLiteral("10.0.0.5"), 1234, QString());
    EXPECT_EQ(state->manualConnection(), ManualConnectionStatus::online());
    EXPECT_TRUE(state->availableModels().isEmpty());
    EXPECT_EQ(state->activeModelID(), std::nullopt);
}

// An unusable address is refused at once, with no request to wait for, and the connection already
// in use is untouched. The entry is saved all the same, so the user can correct it.
TEST_F(SourcesTest, ConnectManualWithABadAddress)
{
    startOnNetwork();
    state->connectTo(server(Kind::lmStudio, "127.0.0.1", 1234));
    // The port is a 64-bit number so that values out of range reach the message and the settings
    // unchanged. In 16 bits, 70000 would wrap to 4464 and pass as a valid port.
    for (const auto& [host, port] : QList<std::pair<QString, qint64>>{{"bad host", 1234}, {"10.0.0.5", 70000}, {"10.0.0.5", -1}}) {
        SCOPED_TRACE(host.toStdString());
        state->connectManual(host, port, QString());
        EXPECT_EQ(state->manualConnection(), ManualConnectionStatus::offline(couldNotReachText(host, port)));
        EXPECT_EQ(activeBackendId(), QStringLiteral("serve-127.0.0.1-1234")) << "the previous backend stays";
        EXPECT_EQ(savedSettings().manualBackendHost, host) << "what was entered is still saved";
        EXPECT_EQ(savedSettings().manualBackendPort, port);
    }
}

TEST_F(SourcesTest, ConnectManualDiscardsAStaleCheck)
{
    startOnNetwork();
    state->connectManual(QStringLiteral("10.0.0.5"), 1234, QString());
    // This refers to the backend object itself, not to its entry in made, so it stays usable when
    // the next connection makes the list grow.
    ScriptedBackend& first = *made.last().backend;
    state->connectTo(server(Kind::ollama, "127.0.0.1", 11434));
    made.last().backend->answerList({serverModel("ollama-model")});
    ASSERT_TRUE(waitFor([&] { return state->availableModels().size() == 1; }));

    // The first server answers after it has been replaced. If this answer were still handled, the
    // status would turn to offline for a server no longer in use.
    first.answerAvailable(false);
    serveEvents();
    EXPECT_EQ(state->manualConnection(), ManualConnectionStatus::connecting()) << "the late check changes nothing";
    EXPECT_EQ(state->availableModels(), QList<ModelInfo>{serverModel("ollama-model")});
}

// The models are placed in the order 2, 0 and must be listed as 0, 2, so the order of download has
// no influence. With no saved choice, the first in catalog order becomes active.
TEST_F(SourcesTest, OnDeviceModelsInCatalogOrder)
{
    placeOnDeviceModel(catalogRepo(2));
    placeOnDeviceModel(catalogRepo(0));
    start();
    ASSERT_EQ(state->availableModels().size(), 2) << "the on-device listing is applied at once";
    EXPECT_EQ(state->availableModels()[0].huggingFaceRepo, catalogRepo(0));
    EXPECT_EQ(state->availableModels()[1].huggingFaceRepo, catalogRepo(2));
    EXPECT_EQ(state->activeModelID(), catalogRepo(0));
}

// At start the on-device model in use is the saved choice when it is downloaded, else the first
// downloaded one; the manager's selection (the settings window's mark) names that same model.
TEST_F(SourcesTest, StartOnDeviceUsesTheSavedChoiceWhenDownloaded)
{
    // The saved choice is model 1, not the first, so a start that ignored the setting would be
    // noticed.
    startOnDeviceWithSavedChoice(catalogRepo(1));
    EXPECT_EQ(state->activeModelID(), catalogRepo(1));
    EXPECT_EQ(manager->selectedRepo(), catalogRepo(1));
}

TEST_F(SourcesTest, StartOnDeviceWithoutTheSavedChoiceSelectsTheModelInUse)
{
    // Model 2 was never placed, so the state falls back to model 0. The selection has to follow,
    // or the settings window would mark a model that is not in use.
    startOnDeviceWithSavedChoice(catalogRepo(2));
    EXPECT_EQ(state->activeModelID(), catalogRepo(0));
    EXPECT_EQ(manager->selectedRepo(), catalogRepo(0));
}

// A resumed session's on-device model becomes the manager's selection too.
TEST_F(SourcesTest, ResumingOnDeviceMovesTheSelection)
{
    placeOnDeviceModel(catalogRepo(0));
    placeOnDeviceModel(catalogRepo(1));
    start();
    ASSERT_EQ(manager->selectedRepo(), catalogRepo(0));
    QMSession stored;
    stored.modelID = catalogRepo(1);
    state->resumeSession(stored);
    EXPECT_EQ(state->activeModelID(), catalogRepo(1));
    EXPECT_EQ(manager->selectedRepo(), catalogRepo(1));
}

// Choosing a model always takes effect for the state, the saved settings and the manager, even for
// an id that is not listed. The open session is moved only when the id is in the list, so a
// running conversation never points at a model that cannot be found.
TEST_F(SourcesTest, SelectModel)
{
    placeOnDeviceModel(catalogRepo(0));
    placeOnDeviceModel(catalogRepo(1));
    start();
    state->newSession(std::nullopt);
    ASSERT_NE(state->activeSession(), nullptr);

    state->selectModel(QStringLiteral("not/listed"));
    EXPECT_EQ(state->activeModelID(), QStringLiteral("not/listed"));
    EXPECT_EQ(savedSettings().defaultModelID, QStringLiteral("not/listed"));
    EXPECT_EQ(savedSettings().embeddedModelRepo, QStringLiteral("not/listed"));
    EXPECT_EQ(manager->selectedRepo(), QStringLiteral("not/listed"));
    EXPECT_EQ(state->activeSession()->modelId(), catalogRepo(0)) << "the session keeps its model";

    state->selectModel(catalogRepo(1));
    EXPECT_EQ(state->activeSession()->modelId(), catalogRepo(1));

    // Opening a project saves the settings and keeps the choice.
    state->openProject(QUrl::fromLocalFile(dir.path()));
    EXPECT_EQ(savedSettings().embeddedModelRepo, catalogRepo(1));
}

// Picking an on-device model while a server is in use also switches the source. The manual check
// is still open at that moment, and its status must go back to idle instead of staying at
// connecting.
TEST_F(SourcesTest, SelectEmbeddedModelSwitchesBackToOnDevice)
{
    placeOnDeviceModel(catalogRepo(1));
    startOnNetwork();
    state->connectManual(QStringLiteral("10.0.0.5"), 1234, QString());
    state->selectEmbeddedModel(catalogRepo(1));
    EXPECT_EQ(activeBackendId(), QStringLiteral("embedded-mlx"));
    EXPECT_TRUE(state->isOnDeviceSource());
    EXPECT_EQ(savedSettings().inferenceSource, AppSettings::InferenceSource::embedded);
    EXPECT_EQ(state->manualConnection(), ManualConnectionStatus::idle());
    EXPECT_EQ(state->activeModelID(), catalogRepo(1));
    EXPECT_EQ(manager->selectedRepo(), catalogRepo(1));
}

// Back on this computer after a server, the server's model id names nothing here: the on-device
// choice is used again rather than whichever model a new session would fall back to.
TEST_F(SourcesTest, SwitchingBackFromAServerUsesTheOnDeviceChoice)
{
    startOnDeviceWithSavedChoice(catalogRepo(1));
    prepareBackend = [](ScriptedBackend& backend) {
        backend.availableAnswer = true;
        backend.listAnswer = readyList({serverModel("server-model", true)});
    };
    state->connectManual(QStringLiteral("10.0.0.5"), 1234, QString());
    ASSERT_EQ(state->activeModelID(), QStringLiteral("server-model"));

    // Two wrong results are possible here: keeping "server-model", or taking model 0 as the first
    // in the list. The saved choice, model 1, tells both apart from the right one.
    state->chooseOnDeviceSource();
    EXPECT_EQ(state->activeModelID(), catalogRepo(1));
    EXPECT_EQ(manager->selectedRepo(), catalogRepo(1));
    state->newSession(std::nullopt);
    ASSERT_NE(state->activeSession(), nullptr);
    EXPECT_EQ(state->activeSession()->modelId(), catalogRepo(1));
}

// Covers the order in which a model is picked from a new on-device list: the manager's selection
// if listed, then the active model if listed, then the first entry.
TEST_F(SourcesTest, ApplyEmbeddedModels)
{
    start();
    manager->setSelectedRepo(catalogRepo(1));
    const ModelInfo first = CodingModel::catalog().at(0).info;
    const ModelInfo second = CodingModel::catalog().at(1).info;

    state->applyEmbeddedModels({first, second});
    EXPECT_EQ(state->activeModelID(), catalogRepo(1)) << "the manager's selection first";

    // Neither "gone" nor the active model 1 is in the new list, which leaves only the first entry,
    // model 0.
    manager->setSelectedRepo(QStringLiteral("gone"));
    state->applyEmbeddedModels({first});
    EXPECT_EQ(state->activeModelID(), catalogRepo(0)) << "else the first when the active one is not listed";

    // The list is cleared but the active id is kept, so the choice is not lost while nothing is
    // downloaded.
    state->applyEmbeddedModels({});
    EXPECT_TRUE(state->availableModels().isEmpty());
    EXPECT_EQ(state->activeModelID(), catalogRepo(0)) << "an empty list selects nothing";
}

// The on-device list can be refreshed at any time, but it may be applied only while the on-device
// source is in use. Otherwise it would replace the server's models and move the open session to
// another model.
TEST_F(SourcesTest, OnDeviceListDoesNotReplaceAServersModels)
{
    placeOnDeviceModel(catalogRepo(0));
    startOnNetwork();
    state->connectTo(server(Kind::lmStudio, "127.0.0.1", 1234));
    made[0].backend->answerList({serverModel("server-model", true)});
    ASSERT_TRUE(waitFor([&] { return !state->availableModels().isEmpty(); }));
    state->newSession(std::nullopt);
    ASSERT_NE(state->activeSession(), nullptr);

    // A download finishes while the server is in use.
    state->refreshEmbeddedModels();
    serveEvents();
    EXPECT_EQ(state->availableModels(), QList<ModelInfo>{serverModel("server-model", true)});
    EXPECT_EQ(state->activeSession()->modelId(), QStringLiteral("server-model"));
}

TEST_F(SourcesTest, ChoosingOnDeviceAgainListsAgain)
{
    start();
    // Placed after start(), so the model can appear only if the folder is listed a second time.
    placeOnDeviceModel(catalogRepo(0));
    state->chooseOnDeviceSource();
    EXPECT_EQ(state->availableModels().size(), 1) << "listed again";
    EXPECT_TRUE(QFile::exists(settingsPath())) << "saved even though nothing changed";
}

// Choosing a server from the list is an explicit act, so unlike discovery it leaves the on-device
// source and saves the network source. An id that matches no entry does nothing.
TEST_F(SourcesTest, ChooseDiscoveredBackendById)
{
    start();
    const DiscoveredBackend lmStudio = server(Kind::lmStudio, "127.0.0.1", 1234);
    state->handleDiscovered({lmStudio});
    state->chooseDiscoveredBackend(QStringLiteral("unknown"));
    EXPECT_EQ(activeBackendId(), QStringLiteral("embedded-mlx"));
    // The id is passed as text without braces, the form in which chooseDiscoveredBackend() looks
    // it up.
    state->chooseDiscoveredBackend(lmStudio.id.toString(QUuid::WithoutBraces));
    EXPECT_EQ(activeBackendId(), QStringLiteral("serve-127.0.0.1-1234"));
    EXPECT_EQ(savedSettings().inferenceSource, AppSettings::InferenceSource::network);
}

TEST_F(SourcesTest, TokenOfAnOldSettingsFileMovesToTheCredentialStore)
{
    // Written as raw text so that the file can hold manualBackendAuthToken, a key the state keeps
    // out of the files it saves.
    dir.write(QStringLiteral("settings.json"),
              R"({"autoApproveReads":true,"requireTypedConfirmForDestructive":true,"turnByTurnMode":false,)"
              R"("compactionThreshold":0.7,"autoCompact":false,"sidebarWidth":210,"agentPanelWidth":320,)"
              R"("diffStyle":"unified","inferenceSource":"embedded","manualBackendHost":"10.0.0.5",)"
              R"("manualBackendPort":1234,"manualBackendAuthToken":"old-secret"})");
    // Starting is enough to move the token: it is put in the store and the file is rewritten
    // without it. The settings in memory still carry it.
    start();
    EXPECT_EQ(credentials.peek(QStringLiteral("manualBackendAuthToken")), QStringLiteral("old-secret"));
    EXPECT_FALSE(TempDir::read(settingsPath()).contains("old-secret"));
    EXPECT_EQ(state->settings().manualBackendAuthToken, QStringLiteral("old-secret"));
}

// Setting a property to the value it already has must not emit its signal. Each call is made twice
// or repeats a known value, and each count must stay at one.
TEST_F(SourcesTest, PropertiesNotifyOnlyOnChange)
{
    startOnNetwork();
    // The spies are attached after the start, so signals sent while starting are not counted.
    QSignalSpy backends(state.get(), &AppState::discoveredBackendsChanged);
    QSignalSpy models(state.get(), &AppState::availableModelsChanged);
    QSignalSpy modelId(state.get(), &AppState::activeModelIDChanged);
    const QList<DiscoveredBackend> list{server(Kind::lmStudio, "127.0.0.1", 1234)};
    state->handleDiscovered(list);
    state->handleDiscovered(list);
    // The server connected by discovery has not answered its listing, so these two calls are the
    // only source of models and the second brings no change.
    state->applyModels({serverModel("a")});
    state->applyModels({serverModel("a")});
    // The id may change only once, from unset to "a", across applying the models and this explicit
    // choice.
    state->selectModel(QStringLiteral("a"));
    EXPECT_EQ(backends.count(), 1);
    EXPECT_EQ(models.count(), 1);
    EXPECT_EQ(modelId.count(), 1);
}

} // namespace
} // namespace qmtest
