#pragma once

#include "agent/agent_session.h"
#include "app/manual_connection_status.h"
#include "backends/backend_discovery.h"
#include "backends/model_backend.h"
#include "model/app_settings.h"
#include "model/model_info.h"
#include "model/session_records.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace qm {

class EmbeddedModelManager;
class QuitSaver;
class SessionStore;
class SettingsFile;

// Makes the backend for a chosen server (the backend factory; tests script their own).
using BackendMaker =
    std::function<std::shared_ptr<ModelBackend>(const DiscoveredBackend& server, const std::optional<QString>& token)>;

// The name of a server kind in menus: "Sablewren Serve", "Ollama", "LM Studio", "Manual".
QString discoveredKindName(DiscoveredBackend::Kind kind);

// What the user is told when the settings file could not be written, with the system's reason.
QString settingsNotSavedText(const QString& reason);

// What AppState works with; every pointer must outlive the AppState.
struct AppStateServices {
    SessionStore* store = nullptr;                  // every session and recentSessions() use it
    bool storeOpensLater = false;                   // no store until useStore(): it is still being opened
    SettingsFile* settingsFile = nullptr;           // saves the settings; the token goes to its credential store
    BackendDiscovery* discovery = nullptr;          // its stream is read for the life of the AppState
    EmbeddedModelManager* modelManager = nullptr;   // the on-device models; its selectedRepo is written here
    std::shared_ptr<ModelBackend> embeddedBackend;  // the on-device backend
    BackendMaker makeBackend;                       // empty: qm::makeBackend
    AgentSessionOptions sessionOptions;             // for every session made here
    std::chrono::milliseconds quitSaveWait{3000};   // how long closing waits for a store another process holds
};

// What the user is told when closing the window would lose messages the store refused.
QString messagesNotSavedText(int count, const QString& reason);

// The application-wide state of the main window and the settings window: the servers found, the
// active backend and its models, the active session, the file picked in the sidebar, a counter of
// agent file writes, the hand-entered server's connection and the settings. Its operations choose
// the model source, the backend and the model, and make and resume sessions.
//
// Threading: a GUI-thread object. Listings and server checks never block: their results come back
// to the GUI thread. Every property notifies only on a real change.
class AppState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList discoveredBackends READ discoveredBackendList NOTIFY discoveredBackendsChanged)
    Q_PROPERTY(QVariantMap activeBackend READ activeBackendMap NOTIFY activeBackendChanged)
    Q_PROPERTY(bool hasActiveBackend READ hasActiveBackend NOTIFY activeBackendChanged)
    Q_PROPERTY(QVariantList availableModels READ availableModelList NOTIFY availableModelsChanged)
    Q_PROPERTY(QString activeModelID READ activeModelIDText NOTIFY activeModelIDChanged)
    Q_PROPERTY(qm::AgentSession* activeSession READ activeSession NOTIFY activeSessionChanged)
    Q_PROPERTY(QUrl openedFileURL READ openedFileURL WRITE setOpenedFileURL NOTIFY openedFileURLChanged)
    Q_PROPERTY(qint64 fileWriteCount READ fileWriteCount NOTIFY fileWriteCountChanged)
    // The hand-entered server's connection: "offline" (with a message), "idle", "connecting", "online".
    Q_PROPERTY(QString manualConnectionState READ manualConnectionStateText NOTIFY manualConnectionChanged)
    Q_PROPERTY(QString manualConnectionMessage READ manualConnectionMessage NOTIFY manualConnectionChanged)
    Q_PROPERTY(QVariantMap settings READ settingsMap NOTIFY settingsChanged)
    Q_PROPERTY(bool onDeviceSource READ isOnDeviceSource NOTIFY settingsChanged)
    // Start-up problems and failures to keep a setting, for the user; empty when there are none.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // Why the last save of the settings failed, for the user; empty once a save succeeds.
    Q_PROPERTY(QString settingsSaveError READ settingsSaveError NOTIFY settingsSaveErrorChanged)
    // Why the active session's messages are not being stored (its storeError); empty when they are.
    Q_PROPERTY(QString sessionSaveError READ sessionSaveError NOTIFY sessionSaveErrorChanged)
    // Closing waits for a store another process holds, to save what it refused (see
    // startSaveBeforeQuit()); the window says so meanwhile.
    Q_PROPERTY(bool savingBeforeQuit READ isSavingBeforeQuit NOTIFY savingBeforeQuitChanged)
    // False while the session store is still being opened (and checked) at start-up: no session
    // is made and none is listed until it is.
    Q_PROPERTY(bool storeReady READ isStoreReady NOTIFY storeReadyChanged)

public:
    // Takes the loaded settings, makes the on-device backend active when it is the source, and
    // starts reading the discovery stream. Creates no session.
    AppState(AppStateServices services, AppSettings settings, QObject* parent = nullptr);
    ~AppState() override;

    // ---- fields
    const QList<DiscoveredBackend>& discoveredBackends() const { return m_discoveredBackends; }
    const std::shared_ptr<ModelBackend>& activeBackend() const { return m_activeBackend; }
    bool hasActiveBackend() const { return m_activeBackend != nullptr; }
    const QList<ModelInfo>& availableModels() const { return m_availableModels; }
    const std::optional<QString>& activeModelID() const { return m_activeModelID; }
    AgentSession* activeSession() const { return m_activeSession; }
    QUrl openedFileURL() const { return m_openedFileURL; }
    void setOpenedFileURL(const QUrl& url);
    // A file the user picked in the sidebar: becomes openedFileURL and is announced by
    // filePicked() even when it already was, so a closed tab of it opens again.
    Q_INVOKABLE void pickFile(const QUrl& url);
    qint64 fileWriteCount() const { return m_fileWriteCount; }
    ManualConnectionStatus manualConnection() const { return m_manualConnection; }
    // The settings window's own verdict (an address it cannot parse) and the source switches.
    void setManualConnection(const ManualConnectionStatus& status);
    const AppSettings& settings() const { return m_settings; }
    bool isOnDeviceSource() const { return m_settings.inferenceSource == AppSettings::InferenceSource::embedded; }
    QString notice() const { return m_notice; }
    void addNotice(const QString& notice);
    QString settingsSaveError() const { return m_settingsSaveError; }
    QString sessionSaveError() const { return m_sessionSaveError; }
    bool isStoreReady() const { return !m_storeOpening; }
    // The store opened after start (see AppStateServices::storeOpensLater), with what the user is
    // told about it. A session asked for meanwhile is made now.
    void useStore(SessionStore* store, const QStringList& notices);
    // The on-device model manager this state works with (none in some tests).
    EmbeddedModelManager* modelManager() const { return m_services.modelManager; }

    // ---- sessions and settings
    // A new session on the active backend with the chosen model: the active model when listed,
    // else the first with tools, else the first. Does nothing without a backend or a model;
    // while the store is being opened, the session is made once it is ready.
    void newSession(const std::optional<QString>& projectPath);
    Q_INVOKABLE void newSession() { newSession(std::nullopt); }
    // The agent panel's "New session": on that project folder, or as newSession() when it is empty.
    Q_INVOKABLE void newSessionWithPath(const QString& projectPath)
    {
        newSession(projectPath.isEmpty() ? std::nullopt : std::optional<QString>(projectPath));
    }
    // Asks the window for the folder chooser (accept text "Open Project"); the window answers
    // with openProject() when the user confirms a folder.
    Q_INVOKABLE void openProjectFolder();
    // The confirmed folder: remembered in the settings (saved first), then a new session on it.
    Q_INVOKABLE void openProject(const QUrl& folder);
    // Applies and saves the whole value (embeddedModelRepo from the model manager's selection)
    // and hands it to the active session.
    void updateSettings(const AppSettings& settings);
    // The same from QML: the settings map with changed members (see settingsMap()).
    Q_INVOKABLE void updateSettings(const QVariantMap& settings);
    // Stored sessions with messages, except the active one, newest first, at most 30.
    QList<QMSession> recentSessions() const;
    Q_INVOKABLE QVariantList recentSessionList() const;
    // Continues a stored conversation: its model when listed, else the active model, else the first.
    void resumeSession(const QMSession& stored);
    Q_INVOKABLE void resumeSession(const QString& sessionId);

    // ---- backend and model selection
    // The on-device backend becomes active; its models are listed and applied.
    void useEmbedded();
    void applyModels(const QList<ModelInfo>& models);
    // Reads the discovery stream for the life of this object (started by the constructor).
    void startDiscovery();
    void handleDiscovered(const QList<DiscoveredBackend>& servers);
    bool isActiveBackend(const DiscoveredBackend& server) const;
    // The server's backend becomes active and its models are listed.
    void connectTo(const DiscoveredBackend& server);
    // Stores host, port, source and token, then makes the hand-entered server active and checks it.
    Q_INVOKABLE void connectManual(const QString& host, qint64 port, const QString& token = {});
    void connectManual(const QString& host, qint64 port, const std::optional<QString>& token);
    // The user's choice of a model. An on-device model this build cannot run is refused with a
    // notice that says why.
    Q_INVOKABLE void selectEmbeddedModel(const QString& repo);
    Q_INVOKABLE void selectModel(const QString& id);
    Q_INVOKABLE void refreshEmbeddedModels();
    void applyEmbeddedModels(const QList<ModelInfo>& models);

    // ---- the source items of the toolbar menu and the settings window
    // "On-device": the source becomes embedded (saved), the hand-entered connection idle, and the
    // on-device models are listed again.
    Q_INVOKABLE void chooseOnDeviceSource();
    // A discovered server by its id: the source becomes network (saved) and the server active.
    Q_INVOKABLE void chooseDiscoveredBackend(const QString& id);
    // The hand-entered server of the settings, with its stored token.
    Q_INVOKABLE void chooseManualBackend();
    // The settings window could not parse an address: offline with its text.
    Q_INVOKABLE void reportManualAddressError(const QString& message);

    // ---- QML forms of the fields
    QVariantList discoveredBackendList() const;
    QVariantMap activeBackendMap() const;
    QVariantList availableModelList() const;
    QString manualConnectionStateText() const;
    QString manualConnectionMessage() const { return m_manualConnection.message; }
    QString activeModelIDText() const { return m_activeModelID.value_or(QString()); }
    // The settings as their file's JSON members (never the token).
    QVariantMap settingsMap() const;

    // The first-show task of the main window: a session when none exists. When no backend or
    // model is ready yet, the session is made as soon as they are (unless one exists by then).
    Q_INVOKABLE void ensureFirstSession();

    // Before the window closes: every session tries once more to save the messages the store
    // refused, waiting up to the quit wait in all for another process's lock. Returns what to
    // tell the user when messages stay unsaved; empty when nothing would be lost.
    Q_INVOKABLE QString saveBeforeQuit();
    // The same without holding the window: tries once at once and returns true when nothing
    // would be lost. Otherwise the tries go on in the background for up to the quit wait
    // (savingBeforeQuit() meanwhile) and saveBeforeQuitFinished() tells how they ended.
    Q_INVOKABLE bool startSaveBeforeQuit();
    bool isSavingBeforeQuit() const;

signals:
    void discoveredBackendsChanged();
    void activeBackendChanged();
    void availableModelsChanged();
    void activeModelIDChanged();
    void activeSessionChanged();
    void openedFileURLChanged();
    // Every pick in the sidebar (see pickFile()).
    void filePicked(const QUrl& url);
    void fileWriteCountChanged();
    void manualConnectionChanged();
    void settingsChanged();
    void noticeChanged();
    void settingsSaveErrorChanged();
    void sessionSaveErrorChanged();
    void savingBeforeQuitChanged();
    void storeReadyChanged();
    // Empty when everything was saved; otherwise what the user is told before messages are lost.
    void saveBeforeQuitFinished(const QString& problem);
    // The window shows the folder chooser, opened in `startFolder`.
    void folderChooserRequested(const QUrl& startFolder);

private:
    void setDiscoveredBackends(const QList<DiscoveredBackend>& servers);
    void setActiveBackend(std::shared_ptr<ModelBackend> backend);
    void setAvailableModels(const QList<ModelInfo>& models);
    void setActiveModelID(const std::optional<QString>& id);
    // Sets the active model and, while the on-device source is in use, the model manager's
    // selection, so the settings window marks the model that actually runs.
    void setActiveModelAndSelection(const QString& id);
    void setActiveSession(AgentSession* session);
    // A replaced session goes, but first saves what the store refused while it was shown.
    void retireSession(AgentSession* session);
    // The active session and the replaced ones that still keep messages back.
    QList<AgentSession*> sessions() const;
    void updateSessionSaveError();
    void setSettings(const AppSettings& settings);
    void saveSettings();
    void setOnDeviceSource(bool onDevice);
    // The model becomes the active one, saved and passed to the session.
    void applyModelChoice(const QString& id);
    // Adds the notice and returns true when the catalog model cannot run on this build.
    bool refuseUnsupported(const QString& repo);
    // Makes, wires and activates a session; the previous one goes.
    void startSession(const ModelInfo& model, const QString& projectPath, std::optional<QMSession> resume);
    void drainDiscovery();
    void makeFirstSessionIfPending();
    std::shared_ptr<ModelBackend> makeBackendFor(const DiscoveredBackend& server, const std::optional<QString>& token);

    AppStateServices m_services;

    QList<DiscoveredBackend> m_discoveredBackends;
    std::shared_ptr<ModelBackend> m_activeBackend;
    QList<ModelInfo> m_availableModels;
    std::optional<QString> m_activeModelID;
    // Child; replaced sessions are deleted later, or once the messages they keep back are saved.
    QPointer<AgentSession> m_activeSession;
    QUrl m_openedFileURL;
    qint64 m_fileWriteCount = 0;
    ManualConnectionStatus m_manualConnection;
    AppSettings m_settings;
    QString m_notice;
    QString m_settingsSaveError;
    QString m_sessionSaveError;

    QuitSaver* m_quitSaver; // child

    std::optional<DiscoveryStream> m_discoveryStream;
    bool m_firstSessionPending = false;
    bool m_storeOpening = false;
};

} // namespace qm
