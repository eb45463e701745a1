// AppState: the model source, the backend and the model.
#include "app/app_state.h"

#include "app/backend_queries.h"
#include "app/on_device_support.h"
#include "backends/embedded/embedded_model_manager.h"
#include "backends/make_backend.h"
#include "platform/logging.h"

#include <QCoreApplication>

#include <algorithm>
#include <limits>

namespace qm {

namespace {

// The comparison is exact, so an id that differs only in case counts as not listed.
bool listsModel(const QList<ModelInfo>& models, const QString& id)
{
    return std::any_of(models.begin(), models.end(), [&](const ModelInfo& m) { return m.huggingFaceRepo == id; });
}

} // namespace

// Changes and saves the setting only. The backend in use stays until the caller goes on to
// useEmbedded() or connectTo().
void AppState::setOnDeviceSource(bool onDevice)
{
    AppSettings changed = m_settings;
    changed.inferenceSource = onDevice ? AppSettings::InferenceSource::embedded : AppSettings::InferenceSource::network;
    setSettings(changed);
    saveSettings();
}

// A factory given in the services takes the place of makeBackend(). Either may throw for an
// address it cannot use, so the callers wrap this in a try.
std::shared_ptr<ModelBackend> AppState::makeBackendFor(const DiscoveredBackend& server,
                                                       const std::optional<QString>& token)
{
    return m_services.makeBackend ? m_services.makeBackend(server, token) : makeBackend(server, token);
}

void AppState::useEmbedded()
{
    if (!m_services.embeddedBackend)
        return;
    // Must come before the listing: a listing that is already finished calls back at once, and the
    // callback drops its models unless this backend is the active one.
    setActiveBackend(m_services.embeddedBackend);
    const QString backendId = m_services.embeddedBackend->id();
    listModelsThen(*m_services.embeddedBackend, this, [this, backendId](std::optional<QList<ModelInfo>> models) {
        // A list for a backend that is no longer active is dropped.
        if (!m_activeBackend || m_activeBackend->id() != backendId)
            return;
        // A failed listing counts as an empty one here, so the models of the backend used before
        // do not stay in the menu.
        applyModels(models.value_or(QList<ModelInfo>()));
    });
}

void AppState::applyModels(const QList<ModelInfo>& models)
{
    setAvailableModels(models);
    const bool onDevice = m_activeBackend && m_activeBackend == m_services.embeddedBackend;
    // Back from a server, its model id names nothing on this computer: the on-device choice applies
    // again, or new sessions would take some other model while the menu showed none.
    const bool serverModelLeft = onDevice && m_activeModelID && !listsModel(models, *m_activeModelID)
                                 && !CodingModel::find(*m_activeModelID);
    // An active model is normally kept. On-device, it is replaced when the list lacks it and
    // CodingModel::find() does not know it either; an id that find() knows stays active even while
    // it is not listed.
    if (!m_activeModelID || serverModelLeft) {
        // On-device, only a model this build runs is chosen by itself, the user's choice first.
        const QString selected = onDevice && m_services.modelManager ? m_services.modelManager->selectedRepo() : QString();
        if (!selected.isEmpty() && listsModel(models, selected) && runsOnDevice(selected)) {
            setActiveModelAndSelection(selected);
        } else {
            // For a server the test accepts any model, so its first one is taken. On-device, the
            // first one that runs here is taken, and with none the active model is left as it was.
            const auto pick = std::find_if(models.begin(), models.end(), [onDevice](const ModelInfo& m) {
                return !onDevice || runsOnDevice(m.huggingFaceRepo);
            });
            if (pick != models.end())
                setActiveModelAndSelection(pick->huggingFaceRepo);
        }
    }
    makeFirstSessionIfPending();
}

// A second call while a stream exists does nothing, so there is one subscription and one notifier
// at a time.
void AppState::startDiscovery()
{
    if (!m_services.discovery || m_discoveryStream)
        return;
    m_discoveryStream.emplace(m_services.discovery->backends());
    // The notifier runs on the producer's thread: it only posts a drain to the GUI thread.
    QPointer<AppState> self(this);
    m_discoveryStream->setReadyNotifier([self] {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return; // quitting
        // The call is posted to the application object because the AppState may be gone by then.
        // The QPointer is tested inside the posted call, on the GUI thread, and not on the
        // producer's thread, where the object could be destroyed between test and use.
        QMetaObject::invokeMethod(
            app, [self] {
                if (self)
                    self->drainDiscovery();
            },
            Qt::QueuedConnection);
    });
    drainDiscovery(); // lists sent before the notifier was set
}

// Takes every list that is ready, in order, so one posted call may handle several and a later one
// may find nothing to do.
void AppState::drainDiscovery()
{
    if (!m_discoveryStream)
        return;
    try {
        std::optional<QList<DiscoveredBackend>> list;
        while (m_discoveryStream->poll(list) == Channel<QList<DiscoveredBackend>>::Poll::value) {
            handleDiscovered(*list);
            list.reset();
            // Handling a list connects to servers and notifies others, which can end up resetting
            // the stream; polling it again without this test would read an empty optional.
            if (!m_discoveryStream)
                return;
        }
    } catch (const std::exception& error) {
        // The stream ended with an error: the last list stays.
        qCWarning(lcDiscovery).noquote() << "Discovery ended:" << error.what();
    }
}

// The list is stored even when the source is on-device, so the servers can still be offered.
// Connecting by itself is for the network source, and then only when the active backend is not in
// the list.
void AppState::handleDiscovered(const QList<DiscoveredBackend>& servers)
{
    setDiscoveredBackends(servers);
    if (isOnDeviceSource())
        return;
    if (m_activeBackend && std::any_of(servers.begin(), servers.end(), [this](const DiscoveredBackend& s) {
            return isActiveBackend(s);
        }))
        return;
    // An empty list leaves the active backend in place.
    if (servers.isEmpty())
        return;
    // Servers on this computer come first, and among them Sablewren Serve. Given a remote
    // Sablewren Serve, a remote Ollama and a local Ollama, the first search finds nothing, because
    // it wants both the kind and loopback, and the second picks the local Ollama. With remote
    // servers only, the first in the list is taken.
    auto pick = std::find_if(servers.begin(), servers.end(), [](const DiscoveredBackend& s) {
        return s.kind == DiscoveredBackend::Kind::sablewrenServe && s.isLoopback;
    });
    if (pick == servers.end())
        pick = std::find_if(servers.begin(), servers.end(), [](const DiscoveredBackend& s) { return s.isLoopback; });
    if (pick == servers.end())
        pick = servers.begin();
    connectTo(*pick);
}

bool AppState::isActiveBackend(const DiscoveredBackend& server) const
{
    return m_activeBackend && m_activeBackend->id() == server.derivedBackendID();
}

void AppState::connectTo(const DiscoveredBackend& server)
{
    // The stored token only for the server it was entered for.
    const bool enteredServer = m_settings.manualBackendHost == server.host && m_settings.manualBackendPort == server.port;
    std::shared_ptr<ModelBackend> backend;
    try {
        // Host and port must both match: a token entered for port 8080 is not sent to port 9090 of
        // the same host. When making the backend throws, the active backend and its models stay as
        // they are.
        backend = makeBackendFor(server, enteredServer ? m_settings.manualBackendAuthToken : std::nullopt);
    } catch (const std::exception& error) {
        qCWarning(lcApp).noquote() << "Cannot use the server" << server.host << server.port << ":" << error.what();
        return;
    }
    setActiveBackend(backend);
    const QString backendId = backend->id();
    listModelsThen(*backend, this, [this, backendId](std::optional<QList<ModelInfo>> models) {
        // A failed listing changes nothing; a list from a server that is no longer active is dropped.
        if (!models || !m_activeBackend || m_activeBackend->id() != backendId)
            return;
        // Sets the list but picks no model, unlike applyModels() and connectManual().
        setAvailableModels(*models);
        makeFirstSessionIfPending();
    });
}

// The form for QML, where a text field cannot say "no token": empty text stands for that.
void AppState::connectManual(const QString& host, qint64 port, const QString& token)
{
    connectManual(host, port, token.isEmpty() ? std::nullopt : std::optional<QString>(token));
}

// Saves the address and token before trying them, so an address that fails is still there for
// chooseManualBackend() to try again. The answer arrives later through the manual connection's
// state: connecting, then online or offline.
void AppState::connectManual(const QString& host, qint64 port, const std::optional<QString>& givenToken)
{
    const std::optional<QString> token = givenToken && !givenToken->isEmpty() ? givenToken : std::nullopt;
    AppSettings changed = m_settings;
    changed.manualBackendHost = host;
    changed.manualBackendPort = port;
    changed.inferenceSource = AppSettings::InferenceSource::network;
    changed.manualBackendAuthToken = token; // saved to the credential store, never to the file
    setSettings(changed);
    saveSettings();

    std::shared_ptr<ModelBackend> backend;
    // Guards the narrowing to int below. A port of -1 or 2147483648 skips this block and ends as
    // offline, while 70000 passes and is left to makeBackendFor().
    if (port >= 0 && port <= std::numeric_limits<int>::max()) {
        const DiscoveredBackend server =
            DiscoveredBackend::make(DiscoveredBackend::Kind::manual, host, int(port), isLoopbackHostText(host));
        try {
            backend = makeBackendFor(server, token);
        } catch (const std::exception& error) {
            qCInfo(lcApp).noquote() << "Not a server address:" << host << port << error.what();
        }
    }
    // No server could be set up, so the backend that was active before stays active; only the
    // connection's state tells of the failure.
    if (!backend) {
        setManualConnection(ManualConnectionStatus::offline(couldNotReachText(host, port)));
        return;
    }
    // Both calls come before the check. A check that is already finished calls back at once: it
    // needs this backend to be active, and a later connecting() would overwrite its result.
    setActiveBackend(backend);
    setManualConnection(ManualConnectionStatus::connecting());

    const QString backendId = backend->id();
    // Answers of a check whose backend is no longer the active one change nothing.
    const auto stillActive = [this, backendId] { return m_activeBackend && m_activeBackend->id() == backendId; };
    const auto finish = [this, stillActive, host, port](bool available, const QList<ModelInfo>& models) {
        if (!stillActive())
            return;
        if (!available) {
            setManualConnection(ManualConnectionStatus::offline(couldNotReachText(host, port)));
            return;
        }
        setManualConnection(ManualConnectionStatus::online());
        setAvailableModels(models);
        // The active model is kept when the new server lists it too. Otherwise the server's first
        // model is taken, or none when its list is empty, so no id from another source stays
        // active.
        if (!m_activeModelID || !listsModel(models, *m_activeModelID))
            setActiveModelID(models.isEmpty() ? std::nullopt : std::optional<QString>(models.first().huggingFaceRepo));
        makeFirstSessionIfPending();
    };
    // The lambda holds the shared pointer because listModelsThen() takes a plain reference, and
    // another backend may have become active while the check ran.
    checkAvailableThen(*backend, this, [this, backend, finish](bool available) {
        if (!available) {
            finish(false, {});
            return;
        }
        listModelsThen(*backend, this, [finish](std::optional<QList<ModelInfo>> models) {
            // The check has succeeded by now, so a listing that fails still counts as online, with
            // no models.
            finish(true, models.value_or(QList<ModelInfo>()));
        });
    });
}

// Returns true when the model is refused, after telling the user why; the callers must then stop
// before changing anything. An empty error text means the model is supported.
bool AppState::refuseUnsupported(const QString& repo)
{
    const std::optional<CodingModel> entry = CodingModel::find(repo);
    const QString error = notSupportedError(entry ? entry->info.displayName : repo, repo);
    if (error.isEmpty())
        return false;
    addNotice(error);
    return true;
}

void AppState::selectEmbeddedModel(const QString& repo)
{
    if (refuseUnsupported(repo))
        return;
    // Coming from a server, the on-device backend is made active before the choice is applied. Its
    // listing, when already finished, has then filled the list in which applyModelChoice() looks
    // for the model.
    if (!isOnDeviceSource()) {
        setOnDeviceSource(true);
        setManualConnection(ManualConnectionStatus::idle());
        useEmbedded();
    }
    if (m_services.modelManager)
        m_services.modelManager->setSelectedRepo(repo);
    applyModelChoice(repo);
}

void AppState::selectModel(const QString& id)
{
    // The check concerns this computer only; a model that runs on a server is not held to it.
    if (isOnDeviceSource() && refuseUnsupported(id))
        return;
    applyModelChoice(id);
}

// Keeps one id in step in four places: the active model, the two saved settings and the model
// manager's selection. It does no check of its own, so callers refuse unsupported models first.
void AppState::applyModelChoice(const QString& id)
{
    setActiveModelID(id);
    AppSettings changed = m_settings;
    changed.defaultModelID = id;
    changed.embeddedModelRepo = id;
    setSettings(changed);
    saveSettings();
    if (m_services.modelManager)
        m_services.modelManager->setSelectedRepo(id);
    if (!m_activeSession)
        return;
    // The live session needs the full ModelInfo, not just the id. When the id is not in the
    // current list, the choice is saved but the session goes on with its model.
    auto model = std::find_if(m_availableModels.begin(), m_availableModels.end(),
                              [&](const ModelInfo& m) { return m.huggingFaceRepo == id; });
    if (model != m_availableModels.end())
        m_activeSession->switchModel(*model);
}

void AppState::refreshEmbeddedModels()
{
    if (!m_services.embeddedBackend)
        return;
    // No test of the active backend here; applyEmbeddedModels() tests the source instead.
    listModelsThen(*m_services.embeddedBackend, this, [this](std::optional<QList<ModelInfo>> models) {
        applyEmbeddedModels(models.value_or(QList<ModelInfo>()));
    });
}

void AppState::applyEmbeddedModels(const QList<ModelInfo>& models)
{
    // While a server is the source, its models stay: an on-device list never replaces them and
    // never switches the live session to a model the server does not have.
    if (!isOnDeviceSource())
        return;
    setAvailableModels(models);
    // Only a model this build runs is chosen by itself.
    const QString selected = m_services.modelManager ? m_services.modelManager->selectedRepo() : QString();
    const auto runs = [](const ModelInfo& m) { return runsOnDevice(m.huggingFaceRepo); };
    // The manager's selection goes first, even over an active model that would do. Next the active
    // model is kept if it is listed and runs here, and only then is the first one that runs taken.
    // Unlike applyModels(), this goes through applyModelChoice(), so the choice is saved and the
    // live session switched.
    if (!selected.isEmpty() && listsModel(models, selected) && runsOnDevice(selected)) {
        applyModelChoice(selected);
    } else if (!(m_activeModelID && listsModel(models, *m_activeModelID) && runsOnDevice(*m_activeModelID))) {
        const auto first = std::find_if(models.begin(), models.end(), runs);
        if (first != models.end())
            applyModelChoice(first->huggingFaceRepo);
    }
    makeFirstSessionIfPending();
}

// ---- the source items

void AppState::chooseOnDeviceSource()
{
    // The source changes first, so that a server list handled from now on no longer connects to a
    // server by itself.
    setOnDeviceSource(true);
    setManualConnection(ManualConnectionStatus::idle());
    useEmbedded();
}

void AppState::chooseDiscoveredBackend(const QString& id)
{
    const QUuid uuid(id);
    auto server = std::find_if(m_discoveredBackends.begin(), m_discoveredBackends.end(),
                               [&](const DiscoveredBackend& s) { return s.id == uuid; });
    if (server == m_discoveredBackends.end()) {
        qCWarning(lcApp) << "No discovered server with the id" << id;
        return;
    }
    // A copy, since the calls below may replace the list and leave the iterator dangling.
    const DiscoveredBackend chosen = *server;
    setOnDeviceSource(false);
    connectTo(chosen);
}

// Does nothing until both a host and a port have been entered. The saved token goes along, because
// connectManual() stores whatever token it is given and would otherwise clear it.
void AppState::chooseManualBackend()
{
    if (!m_settings.manualBackendHost || !m_settings.manualBackendPort)
        return;
    connectManual(*m_settings.manualBackendHost, *m_settings.manualBackendPort, m_settings.manualBackendAuthToken);
}

// For an address refused before any connection is tried: settings and backend stay as they are.
void AppState::reportManualAddressError(const QString& message)
{
    setManualConnection(ManualConnectionStatus::offline(message));
}

} // namespace qm
