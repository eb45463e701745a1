/*
 * Builds an AppState for tests out of real parts in a temporary folder and scripted parts for the
 * network side. SetUp() opens only the store and the settings file; the test then places models,
 * writes settings and sets the fixture's options, and start() reads them while it wires model
 * manager, on-device backend and AppState together. For servers that are reported, the factory
 * makes ScriptedBackends and notes them in `made`. Such a backend answers at once if an answer was
 * set; otherwise the test settles the waiting promise later.
 */
#pragma once

#include "app/app_state.h"
#include "backends/embedded/coding_model.h"
#include "backends/embedded/embedded_backend.h"
#include "backends/embedded/embedded_model_manager.h"
#include "backends/embedded/manager_model_store.h"
#include "model/session_store.h"
#include "model/settings_file.h"
#include "platform/gui_executor.h"
#include "platform/memory_credential_store.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPromise>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace qmtest {

using namespace qm;
using namespace std::chrono_literals;

inline void serveEvents(std::chrono::milliseconds span = 50ms)
{
    // The condition is never met, so this waits out the whole span. It gives late events the
    // chance to arrive before a test claims that nothing more happened.
    waitFor([] { return false; }, span);
}

inline ModelInfo serverModel(const QString& id, bool tools = false)
{
    ModelInfo model;
    model.huggingFaceRepo = id;
    model.displayName = id + QStringLiteral(" name");
    model.contextLength = 8192;
    model.capabilities = {ModelCapability::chat};
    if (tools)
        model.capabilities << ModelCapability::tools;
    return model;
}

// A server backend whose listing and availability the test answers, now or later.
class ScriptedBackend final : public ModelBackend {
public:
    ScriptedBackend(QString id, QString name)
        : m_id(std::move(id))
        , m_name(std::move(name))
    {
    }

    QString id() const override { return m_id; }
    QString displayName() const override { return m_name; }
    bool supportsNativeToolCalling() const override { return true; }

    // Counts the call, then either asks listAnswer or leaves a started promise for answerList() or
    // failList() to finish. A second call without listAnswer replaces a promise still waiting, and
    // a QPromise destroyed unfinished cancels its future.
    QFuture<QList<ModelInfo>> listModels() override
    {
        ++listings;
        if (listAnswer)
            return listAnswer();
        m_pendingList = std::make_shared<QPromise<QList<ModelInfo>>>();
        m_pendingList->start();
        return m_pendingList->future();
    }
    QFuture<bool> isAvailable() override
    {
        if (availableAnswer)
            return QtFuture::makeReadyFuture(*availableAnswer);
        m_pendingAvailable = std::make_shared<QPromise<bool>>();
        m_pendingAvailable->start();
        return m_pendingAvailable->future();
    }
    ChunkStream stream(const QList<Message>&, const QList<AnyToolDefinition>&, const GenerationConfig&) override
    {
        auto [channel, reader] = makeChannel<StreamChunk>();
        // Finished before the reader is handed out: a conversation with this backend gets an empty
        // stream that ends by itself.
        channel->finish();
        return std::move(reader);
    }

    // Finishes the listing that is waiting (started without listAnswer).
    void answerList(const QList<ModelInfo>& models)
    {
        // Needed before the pointer is used. ASSERT only leaves this function, so the calling test
        // goes on after the failure.
        ASSERT_TRUE(m_pendingList) << "no listing is waiting";
        m_pendingList->addResult(models);
        m_pendingList->finish();
        // Lets listingWaits() turn false and makes a second answer without a new listing fail.
        m_pendingList.reset();
    }
    void failList()
    {
        ASSERT_TRUE(m_pendingList) << "no listing is waiting";
        // An exception stored in the promise is rethrown to whoever takes the result, which is how
        // a listing fails.
        m_pendingList->setException(std::make_exception_ptr(std::runtime_error("listing failed")));
        m_pendingList->finish();
        m_pendingList.reset();
    }
    void answerAvailable(bool available)
    {
        ASSERT_TRUE(m_pendingAvailable) << "no check is waiting";
        m_pendingAvailable->addResult(available);
        m_pendingAvailable->finish();
        m_pendingAvailable.reset();
    }
    bool listingWaits() const { return m_pendingList != nullptr; }

    // Answers given at once, when set.
    std::function<QFuture<QList<ModelInfo>>()> listAnswer;
    std::optional<bool> availableAnswer;
    int listings = 0;

private:
    QString m_id;
    QString m_name;
    std::shared_ptr<QPromise<QList<ModelInfo>>> m_pendingList;
    std::shared_ptr<QPromise<bool>> m_pendingAvailable;
};

inline std::function<QFuture<QList<ModelInfo>>()> readyList(QList<ModelInfo> models)
{
    // Gives a function, not a future, because listAnswer is called for every listing. The list is
    // captured by value, so it outlives the caller.
    return [models] { return QtFuture::makeReadyFuture(QList<ModelInfo>(models)); };
}

// Discovery whose lists the test sends.
class ScriptedDiscovery final : public BackendDiscovery {
public:
    DiscoveryStream backends() override
    {
        auto [channel, reader] = makeChannel<QList<DiscoveredBackend>>();
        // Keeps the sending end. send() uses it without a check, so backends() must have been
        // called first.
        producer = channel;
        return std::move(reader);
    }
    void send(const QList<DiscoveredBackend>& list) { producer->send(list); }
    std::shared_ptr<Channel<QList<DiscoveredBackend>>> producer;
};

// One backend made by the factory: which server, which token.
struct MadeBackend {
    DiscoveredBackend server;
    std::optional<QString> token;
    // Shared with AppState, so a test can answer a listing of a server that is already in use.
    std::shared_ptr<ScriptedBackend> backend;
};

// An AppState over a real store file, a real settings file (with an in-memory credential store),
// the real on-device model manager on a temporary models folder, the real on-device backend,
// scripted discovery and scripted server backends.
class AppStateFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = SessionStore::open(dir.filePath(QStringLiteral("sessions.store")));
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SessionStore>>(opened));
        store = std::move(std::get<std::unique_ptr<SessionStore>>(opened));
        settingsFile = std::make_unique<SettingsFile>(settingsPath(), credentials);
    }

    void TearDown() override
    {
        // From user to used: the state holds plain pointers to the manager, and the on-device
        // backend's store refers to it, so the manager goes last. Tests also call this between
        // cases; store, settings file and folder stay, and start() can follow again.
        state.reset();
        embeddedBackend.reset();
        manager.reset();
    }

    QString settingsPath() const { return dir.filePath(QStringLiteral("settings.json")); }
    QString modelsRoot() const { return dir.filePath(QStringLiteral("Models")); }

    // Puts a catalog model's weights in place, so it counts as downloaded.
    void placeOnDeviceModel(const QString& repo)
    {
        dir.write(QStringLiteral("Models/models/") + repo + QStringLiteral("/model.safetensors"), "weights");
        // Before start() there is no manager yet, and writing the file is enough.
        if (manager)
            manager->refreshStates();
    }

    static QString catalogRepo(int index) { return CodingModel::catalog().at(index).info.huggingFaceRepo; }

    // The AppState over the settings on disk (loaded as at start-up).
    void start()
    {
        manager = std::make_unique<EmbeddedModelManager>(
            EmbeddedModelManager::Config{modelsRoot(), hubBaseUrl, settingsPath()});
        embeddedBackend =
            std::make_shared<EmbeddedMLXBackend>(std::make_shared<ManagerModelStore>(*manager, gui));
        AppStateServices services;
        services.store = storeOpensLater ? nullptr : store.get();
        services.storeOpensLater = storeOpensLater;
        services.settingsFile = settingsFile.get();
        services.discovery = &discovery;
        services.modelManager = manager.get();
        services.embeddedBackend = embeddedBackend;
        services.sessionOptions = sessionOptions;
        services.quitSaveWait = quitSaveWait;
        if (!realServers)
            services.makeBackend = [this](const DiscoveredBackend& server, const std::optional<QString>& token) {
            // Refuses what cannot be an address: port 0 and 65536 throw, 1 and 65535 pass, and a
            // host with a space throws.
            if (server.host.contains(QLatin1Char(' ')) || server.port <= 0 || server.port > 65535)
                throw std::invalid_argument("not a server address");
            const bool ollama = server.kind == DiscoveredBackend::Kind::ollama;
            auto backend = std::make_shared<ScriptedBackend>(server.derivedBackendID(),
                                                             ollama ? QStringLiteral("Ollama") : server.host);
            // Runs before AppState gets the backend, so answers set here are in place for its
            // first listing.
            if (prepareBackend)
                prepareBackend(*backend);
            made.append({server, token, backend});
            return backend;
        };
        // Settings are read from the file here, so writeSettings() has to come before start() to
        // have an effect on them.
        state = std::make_unique<AppState>(std::move(services), settingsFile->load().settings);
    }

    // The settings written to the file.
    AppSettings savedSettings() const
    {
        std::optional<AppSettings> saved = SettingsFile::readStored(settingsPath());
        EXPECT_TRUE(saved.has_value()) << "no valid settings file";
        // EXPECT does not leave the function, so a missing file fails the test and still yields
        // defaults.
        return saved.value_or(AppSettings{});
    }

    void writeSettings(const AppSettings& settings) { dir.write(QStringLiteral("settings.json"), settings.toFileJson()); }

    static AppSettings networkSettings()
    {
        AppSettings settings;
        settings.inferenceSource = AppSettings::InferenceSource::network;
        return settings;
    }

    static DiscoveredBackend server(DiscoveredBackend::Kind kind, const QString& host, int port)
    {
        return DiscoveredBackend::make(kind, host, port, isLoopbackHostText(host));
    }

    QString activeBackendId() const { return state->activeBackend() ? state->activeBackend()->id() : QString(); }

    // Members are destroyed in reverse order: the folder, declared first, goes after the store and
    // everything else that has files in it.
    TempDir dir;
    std::unique_ptr<SessionStore> store;
    bool storeOpensLater = false; // start() gives no store; useStore() hands it over
    MemoryCredentialStore credentials;
    std::unique_ptr<SettingsFile> settingsFile;
    std::shared_ptr<GuiExecutor> gui = std::make_shared<GuiExecutor>();
    std::unique_ptr<EmbeddedModelManager> manager;
    std::shared_ptr<EmbeddedMLXBackend> embeddedBackend;
    ScriptedDiscovery discovery;
    std::function<void(ScriptedBackend&)> prepareBackend;
    bool realServers = false; // true: the real backends of qm::makeBackend
    QUrl hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9/")); // where the model manager downloads from
    QList<MadeBackend> made;
    AgentSessionOptions sessionOptions;
    std::chrono::milliseconds quitSaveWait{3000};
    std::unique_ptr<AppState> state;
};

} // namespace qmtest
