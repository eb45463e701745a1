#pragma once

#include "app/settings/scoped_connections.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

namespace qm {

class AppState;

// The model-server section of the Models tab: the detected servers with "Use" or a check mark,
// "Connect" for the custom server with its status, and the switch back to this computer. The
// work itself is the AppState's; this object only calls it and shows what it publishes.
//
// Threading: GUI thread. Properties notify only on a real change.
class ModelServerSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(qm::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    // Each: id, title ("Ollama"), address ("127.0.0.1:11434"), symbol ("desktopcomputer" or
    // "network"), isActive (the active backend was made from it).
    Q_PROPERTY(QVariantList detectedServers READ detectedServers NOTIFY detectedServersChanged)
    // "idle", "connecting", "online" or "offline", and the text shown for it (empty when idle).
    Q_PROPERTY(QString statusState READ statusState NOTIFY statusChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool showSwitchBack READ showSwitchBack NOTIFY showSwitchBackChanged)

public:
    explicit ModelServerSettings(QObject* parent = nullptr);

    AppState* appState() const { return m_appState; }
    void setAppState(AppState* state);

    QVariantList detectedServers() const { return m_detected; }
    QString statusState() const { return m_statusState; }
    QString statusText() const { return m_statusText; }
    bool showSwitchBack() const { return m_showSwitchBack; }

    // "Use" on a detected server: the source becomes the network (saved) and the server active.
    Q_INVOKABLE void useServer(const QString& id);
    // "Connect": the address must give a host and a port, else the status says how to write it
    // and nothing else changes. The token is passed as typed; an empty one is none.
    Q_INVOKABLE void connectCustom(const QString& address, const QString& token);
    // "Switch back to this computer".
    Q_INVOKABLE void switchBack();

signals:
    void appStateChanged();
    void detectedServersChanged();
    void statusChanged();
    void showSwitchBackChanged();

private:
    void updateDetected();
    void updateStatus();
    void updateSwitchBack();

    QPointer<AppState> m_appState;
    ScopedConnections m_connections;
    QVariantList m_detected;
    QString m_statusState = QStringLiteral("idle");
    QString m_statusText;
    bool m_showSwitchBack = false;
};

} // namespace qm
