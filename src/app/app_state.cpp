/*
 * Holds the state shared by the windows and changes it through setters that compare first and emit
 * only on a difference. newSession() and resumeSession() pick a model, then startSession() makes
 * an AgentSession as a child of this object and activates it, retiring the one before. The child
 * list thus serves as the list of sessions still to be saved, which the quit and destruction paths
 * walk. A first session that cannot be made yet is remembered in m_firstSessionPending and tried
 * again once the store is there.
 */
#include "app/app_state.h"

#include "app/quit_saver.h"

#include "backends/embedded/embedded_model_manager.h"
#include "model/session_store.h"
#include "model/settings_file.h"
#include "platform/logging.h"
#include "ui/chooser_folder.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace qm {

namespace {

constexpr int kRecentSessionLimit = 30;

// The first model with the id, if any.
const ModelInfo* findModel(const QList<ModelInfo>& models, const QString& id)
{
    // The result points into the list passed in, so it is valid only until that list is changed or
    // replaced.
    auto it = std::find_if(models.begin(), models.end(), [&](const ModelInfo& m) { return m.huggingFaceRepo == id; });
    return it == models.end() ? nullptr : &*it;
}

} // namespace

QString couldNotReachText(const QString& host, qint64 port)
{
    return QStringLiteral("Couldn\u2019t reach %1:%2").arg(host).arg(port);
}

QString settingsNotSavedText(const QString& reason)
{
    return QStringLiteral("Couldn\u2019t save the settings (%1). Your changes last only until Quillmoor quits.")
        .arg(reason);
}

QString messagesNotSavedText(int count, const QString& reason)
{
    const QString messages = count == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(count);
    // The three-argument arg() substitutes in one pass, so a "%3" inside the reason stays as it
    // is. A count of 1 gives "1 message of your conversations ... it is lost", a count of 3 gives
    // "3 messages ... they are lost".
    return QStringLiteral("%1 of your conversations couldn\u2019t be saved (%2). If you quit now, %3 lost.")
        .arg(messages, reason, count == 1 ? QStringLiteral("it is") : QStringLiteral("they are"));
}

// m_services is declared before m_quitSaver and so is initialised first; the quit wait is read
// from the member because the parameter has been moved from. The lambda asks for the sessions
// whenever it is called instead of fixing a list here.
AppState::AppState(AppStateServices services, AppSettings settings, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_settings(std::move(settings))
    , m_quitSaver(new QuitSaver([this] { return sessions(); },
                                m_services.quitSaveWait, this))
    , m_storeOpening(m_services.storeOpensLater)
{
    connect(m_quitSaver, &QuitSaver::runningChanged, this, &AppState::savingBeforeQuitChanged);
    connect(m_quitSaver, &QuitSaver::finished, this, &AppState::saveBeforeQuitFinished);
    // A token still in an old settings file was moved to the credential store when it was loaded.
    if (m_services.settingsFile)
        m_services.settingsFile->setNoticeHandler([this](const QString& notice) { addNotice(notice); });
    if (isOnDeviceSource())
        useEmbedded();
    startDiscovery();
}

// The sessions are deleted explicitly because QObject's destructor deletes children only after the
// members, m_services and its shared backend among them, are gone.
AppState::~AppState()
{
    // The handler captures this object, and the settings file outlives it.
    if (m_services.settingsFile)
        m_services.settingsFile->setNoticeHandler({});
    if (m_discoveryStream)
        m_discoveryStream->close();
    const QList<AgentSession*> sessions = findChildren<AgentSession*>(Qt::FindDirectChildrenOnly);
    // A last try for what the store refused; the window has told the user already.
    for (AgentSession* session : sessions) {
        // A deadline of 0 has already expired, so shutdown grants no time for waiting on a lock. A
        // returned reason means messages are lost, which can only be logged now.
        if (const auto reason = session->saveKeptBack(QDeadlineTimer(0)))
            qCWarning(lcApp).noquote() << session->unsavedMessageCount() << "messages were not saved:" << *reason;
    }
    // Sessions (the active one and replaced ones not yet deleted) join their loops while the
    // services they use still exist.
    qDeleteAll(sessions);
}

// ---- fields

void AppState::setDiscoveredBackends(const QList<DiscoveredBackend>& servers)
{
    const auto same = [](const DiscoveredBackend& a, const DiscoveredBackend& b) {
        return a.id == b.id && a.kind == b.kind && a.host == b.host && a.port == b.port && a.isLoopback == b.isLoopback;
    };
    // The comparison goes pair by pair, so the same servers in another order count as a change.
    // Passing both end iterators also covers lists of different length.
    if (std::equal(servers.begin(), servers.end(), m_discoveredBackends.begin(), m_discoveredBackends.end(), same))
        return;
    m_discoveredBackends = servers;
    emit discoveredBackendsChanged();
}

void AppState::setActiveBackend(std::shared_ptr<ModelBackend> backend)
{
    // Compares the object, not the server behind it: a new backend for the same server is a
    // change.
    if (backend == m_activeBackend)
        return;
    m_activeBackend = std::move(backend);
    emit activeBackendChanged();
}

void AppState::setAvailableModels(const QList<ModelInfo>& models)
{
    if (models == m_availableModels)
        return;
    m_availableModels = models;
    emit availableModelsChanged();
}

void AppState::setActiveModelID(const std::optional<QString>& id)
{
    if (id == m_activeModelID)
        return;
    m_activeModelID = id;
    emit activeModelIDChanged();
}

void AppState::setActiveModelAndSelection(const QString& id)
{
    setActiveModelID(id);
    // The first test matters when neither backend exists: two null pointers compare equal and
    // would pass for the on-device source.
    const bool onDevice = m_activeBackend && m_activeBackend == m_services.embeddedBackend;
    if (onDevice && m_services.modelManager)
        m_services.modelManager->setSelectedRepo(id);
}

void AppState::setActiveSession(AgentSession* session)
{
    if (session == m_activeSession)
        return;
    AgentSession* previous = m_activeSession;
    // A replaced session can live on and keep reporting store errors, but only the active one
    // concerns sessionSaveError.
    if (previous)
        disconnect(previous, &AgentSession::storeErrorChanged, this, &AppState::updateSessionSaveError);
    m_activeSession = session;
    if (session)
        connect(session, &AgentSession::storeErrorChanged, this, &AppState::updateSessionSaveError);
    // Listeners hear of the new session while the old one still exists; it is retired last.
    emit activeSessionChanged();
    updateSessionSaveError();
    if (previous)
        retireSession(previous);
}

void AppState::retireSession(AgentSession* session)
{
    if (session->unsavedMessageCount() == 0) {
        session->deleteLater(); // its loop may be reporting right now
        return;
    }
    // Its messages live only in it until the store takes them; it keeps trying.
    session->stop();
    // With the session itself as context and no capture of this object, the connection lasts
    // exactly as long as the session. Deletion is deferred because the signal comes from the
    // session being deleted.
    connect(session, &AgentSession::unsavedMessageCountChanged, session, [session] {
        if (session->unsavedMessageCount() == 0)
            session->deleteLater();
    });
}

QList<AgentSession*> AppState::sessions() const
{
    // A session whose deferred deletion has not run yet is still a child and is listed too.
    return findChildren<AgentSession*>(Qt::FindDirectChildrenOnly);
}

QString AppState::saveBeforeQuit()
{
    QString reason;
    const int unsaved = saveKeptBack(sessions(),
                                     QDeadlineTimer(m_services.quitSaveWait), &reason);
    return unsaved == 0 ? QString() : messagesNotSavedText(unsaved, reason);
}

bool AppState::startSaveBeforeQuit()
{
    return m_quitSaver->start();
}

bool AppState::isSavingBeforeQuit() const
{
    return m_quitSaver->isRunning();
}

void AppState::updateSessionSaveError()
{
    // Runs on a switch of session as well as on a new error, so an old session's error disappears
    // with it. Without a session the text is empty.
    const QString error = m_activeSession ? m_activeSession->storeError() : QString();
    if (error == m_sessionSaveError)
        return;
    m_sessionSaveError = error;
    emit sessionSaveErrorChanged();
}

void AppState::setOpenedFileURL(const QUrl& url)
{
    if (url == m_openedFileURL)
        return;
    m_openedFileURL = url;
    emit openedFileURLChanged();
}

void AppState::pickFile(const QUrl& url)
{
    // Set first, so that handlers of filePicked() already read the new openedFileURL.
    setOpenedFileURL(url);
    emit filePicked(url);
}

void AppState::setManualConnection(const ManualConnectionStatus& status)
{
    if (status == m_manualConnection)
        return;
    m_manualConnection = status;
    emit manualConnectionChanged();
}

void AppState::setSettings(const AppSettings& settings)
{
    if (settings == m_settings)
        return;
    m_settings = settings;
    emit settingsChanged();
}

void AppState::saveSettings()
{
    if (!m_services.settingsFile)
        return;
    // Notices of the credential store come later.
    const std::optional<QString> reason = m_services.settingsFile->save(m_settings);
    // A successful save gives an empty text, which clears an earlier error. A repeated failure
    // with the same reason emits nothing.
    const QString error = reason ? settingsNotSavedText(*reason) : QString();
    if (error == m_settingsSaveError)
        return;
    m_settingsSaveError = error;
    emit settingsSaveErrorChanged();
}

void AppState::addNotice(const QString& notice)
{
    // Notices are kept one per line and whole lines are compared: with "a" and "b" held, another
    // "b" is dropped and "c" becomes a third line.
    if (notice.isEmpty() || m_notice.split(QLatin1Char('\n')).contains(notice))
        return;
    m_notice = m_notice.isEmpty() ? notice : m_notice + QLatin1Char('\n') + notice;
    emit noticeChanged();
}

// ---- sessions and settings

void AppState::useStore(SessionStore* store, const QStringList& notices)
{
    m_services.store = store;
    for (const QString& notice : notices)
        addNotice(notice);
    // The flag must be cleared before the pending session is made, or newSession() would only
    // postpone it again.
    if (m_storeOpening) {
        m_storeOpening = false;
        emit storeReadyChanged();
    }
    makeFirstSessionIfPending();
}

void AppState::newSession(const std::optional<QString>& projectPath)
{
    if (m_storeOpening) {
        // Its project path is the one remembered in the settings by then.
        m_firstSessionPending = true;
        return;
    }
    // Leaves m_firstSessionPending alone; ensureFirstSession() sets it when it finds that no
    // session came of the call.
    if (!m_activeBackend || m_availableModels.isEmpty())
        return;
    const ModelInfo* model = m_activeModelID ? findModel(m_availableModels, *m_activeModelID) : nullptr;
    // The list is known not to be empty here, so first() is valid. If the active model is unlisted
    // and the list is a without tools, then b with tools, b is taken; if neither had tools, it
    // would be a.
    if (!model) {
        auto withTools = std::find_if(m_availableModels.begin(), m_availableModels.end(),
                                      [](const ModelInfo& m) { return m.capabilities.contains(ModelCapability::tools); });
        model = withTools != m_availableModels.end() ? &*withTools : &m_availableModels.first();
    }
    // A path passed in wins, even an empty one. Only nullopt falls back to the remembered project,
    // and then to an empty path.
    const QString path = projectPath.value_or(m_settings.lastProjectPath.value_or(QString()));
    startSession(*model, path, std::nullopt);
}

void AppState::startSession(const ModelInfo& model, const QString& projectPath, std::optional<QMSession> resume)
{
    // The parent is what makes the session appear in sessions() and be deleted by the destructor.
    auto* session = new AgentSession(m_activeBackend, model, projectPath, m_settings, m_services.store,
                                     std::move(resume), m_services.sessionOptions, this);
    connect(session, &AgentSession::fileWritten, this, [this] {
        ++m_fileWriteCount;
        emit fileWriteCountChanged();
    });
    // Whichever session is made answers a waiting request, so makeFirstSessionIfPending() does not
    // add another.
    m_firstSessionPending = false;
    setActiveSession(session);
}

void AppState::openProjectFolder()
{
    // Beside the last project, where the next one most likely is.
    const QString last = m_settings.lastProjectPath.value_or(QString());
    // absolutePath() drops the last component: for /work/app the chooser is offered /work.
    const QString beside = last.isEmpty() ? QString() : QFileInfo(last).absolutePath();
    emit folderChooserRequested(QUrl::fromLocalFile(firstExistingFolder({beside}, QDir::homePath())));
}

void AppState::openProject(const QUrl& folder)
{
    const QString path = folder.isLocalFile() ? folder.toLocalFile() : QString();
    if (path.isEmpty()) {
        qCWarning(lcApp) << "Not a folder on this computer:" << folder;
        addNotice(QStringLiteral("The project folder %1 is not on this computer.").arg(folder.toDisplayString()));
        return;
    }
    // Changed as a copy, because setSettings() must still see the old value in m_settings to
    // notice the difference and emit.
    AppSettings changed = m_settings;
    changed.lastProjectPath = path;
    setSettings(changed);
    saveSettings();
    // Comes after the settings are changed: the session is built from m_settings, and if the store
    // is still opening, the postponed session finds its path there.
    newSession(path);
}

void AppState::updateSettings(const AppSettings& settings)
{
    AppSettings copy = settings;
    // The manager's selection replaces whatever the caller passed, so a caller holding an older
    // value cannot undo a model choice. An empty selection is stored as nullopt.
    if (m_services.modelManager) {
        const QString selected = m_services.modelManager->selectedRepo();
        copy.embeddedModelRepo = selected.isEmpty() ? std::nullopt : std::optional<QString>(selected);
    }
    setSettings(copy);
    saveSettings();
    if (m_activeSession)
        m_activeSession->applySettings(copy);
}

QList<QMSession> AppState::recentSessions() const
{
    if (!m_services.store)
        return {};
    try {
        const std::optional<QUuid> activeId =
            m_activeSession ? std::optional<QUuid>(m_activeSession->storedSession().id) : std::nullopt;
        // Only the listed rows are read: thousands of stored sessions made opening the menu slow.
        return m_services.store->fetchRecentSessionsWithMessages(kRecentSessionLimit, activeId);
    } catch (const std::exception& error) {
        // A failing store looks like an empty one to the caller; the cause appears only in the
        // log.
        qCWarning(lcApp).noquote() << "Cannot read the stored sessions:" << error.what();
        return {};
    }
}

void AppState::resumeSession(const QMSession& stored)
{
    if (!m_activeBackend || m_availableModels.isEmpty())
        return;
    const ModelInfo* model = findModel(m_availableModels, stored.modelID);
    if (!model && m_activeModelID)
        model = findModel(m_availableModels, *m_activeModelID);
    if (!model)
        model = &m_availableModels.first();
    // Copied because model points into m_availableModels, and the calls below emit signals whose
    // handlers may replace that list.
    const ModelInfo chosen = *model;
    startSession(chosen, stored.projectPath, stored);
    setActiveModelAndSelection(chosen.huggingFaceRepo);
    // A conversation without a project leaves the remembered folder as it is.
    if (!stored.projectPath.isEmpty()) {
        AppSettings changed = m_settings;
        changed.lastProjectPath = stored.projectPath;
        setSettings(changed);
        saveSettings();
    }
}

void AppState::ensureFirstSession()
{
    if (m_activeSession)
        return;
    newSession(std::nullopt);
    // newSession() can return without a session when the store is opening or no backend or model
    // is ready. The request then stays pending; if a session was made, this clears it.
    m_firstSessionPending = !m_activeSession;
}

void AppState::makeFirstSessionIfPending()
{
    // The second test keeps a late retry from replacing a session that has become active
    // meanwhile.
    if (m_firstSessionPending && !m_activeSession)
        newSession(std::nullopt);
}

} // namespace qm
