/*
 * Mirrors an AppState into the properties of the model-server section and passes the user's
 * actions back to it. setAppState() ties three update methods to the state's signals and then runs
 * each once. An update method builds its new value in full, compares it with the cached one, and
 * stores and announces it only when they differ. The actions change no cached value themselves, so
 * the display moves only when an update method runs again.
 */
#include "app/settings/model_server_settings.h"

#include "app/app_state.h"
#include "app/settings/host_port.h"
#include "app/settings/settings_display.h"
#include "app/settings/settings_texts.h"

#include <QVariantMap>

namespace qm {

ModelServerSettings::ModelServerSettings(QObject* parent)
    : QObject(parent)
{
}

void ModelServerSettings::setAppState(AppState* state)
{
    if (state == m_appState)
        return;
    // Dropped before the pointer changes, so the previous state's signals can no longer drive the
    // updates.
    m_connections.clear();
    m_appState = state;
    if (m_appState) {
        m_connections.add(connect(m_appState, &AppState::discoveredBackendsChanged, this,
                                     &ModelServerSettings::updateDetected));
        // The check mark follows the active backend as well as the list.
        m_connections.add(
            connect(m_appState, &AppState::activeBackendChanged, this, &ModelServerSettings::updateDetected));
        m_connections.add(
            connect(m_appState, &AppState::manualConnectionChanged, this, &ModelServerSettings::updateStatus));
        m_connections.add(
            connect(m_appState, &AppState::settingsChanged, this, &ModelServerSettings::updateSwitchBack));
    }
    emit appStateChanged();
    // These also run when the state is null, which empties the list, sets the status to idle and
    // hides the switch back.
    updateDetected();
    updateStatus();
    updateSwitchBack();
}

void ModelServerSettings::updateDetected()
{
    QVariantList detected;
    if (m_appState) {
        for (const DiscoveredBackend& server : m_appState->discoveredBackends()) {
            detected.append(QVariantMap{
                {QStringLiteral("id"), server.id.toString(QUuid::WithoutBraces)},
                {QStringLiteral("title"), discoveredKindName(server.kind)},
                {QStringLiteral("address"), hostPortText(server.host, server.port)},
                {QStringLiteral("symbol"), server.isLoopback ? QStringLiteral("desktopcomputer") : QStringLiteral("network")},
                {QStringLiteral("isActive"), m_appState->isActiveBackend(server)},
            });
        }
    }
    // The comparison reaches into each map, so a change of isActive alone counts.
    if (detected == m_detected)
        return;
    m_detected = detected;
    emit detectedServersChanged();
}

void ModelServerSettings::updateStatus()
{
    QString state = QStringLiteral("idle");
    QString text;
    if (m_appState) {
        const ManualConnectionStatus status = m_appState->manualConnection();
        switch (status.state) {
        case ManualConnectionStatus::State::offline:
            state = QStringLiteral("offline");
            text = status.message;
            break;
        // Keeps the initial values, "idle" with no text.
        case ManualConnectionStatus::State::idle: break;
        case ManualConnectionStatus::State::connecting:
            state = QStringLiteral("connecting");
            text = settings_texts::connecting;
            break;
        case ManualConnectionStatus::State::online:
            state = QStringLiteral("online");
            text = settings_texts::connected;
            break;
        }
    }
    // Both parts are compared because two failures in a row may differ only in their message.
    if (state == m_statusState && text == m_statusText)
        return;
    m_statusState = state;
    m_statusText = text;
    emit statusChanged();
}

void ModelServerSettings::updateSwitchBack()
{
    const bool show = m_appState && !m_appState->isOnDeviceSource();
    if (show == m_showSwitchBack)
        return;
    m_showSwitchBack = show;
    emit showSwitchBackChanged();
}

void ModelServerSettings::useServer(const QString& id)
{
    if (m_appState)
        m_appState->chooseDiscoveredBackend(id);
}

void ModelServerSettings::connectCustom(const QString& address, const QString& token)
{
    if (!m_appState)
        return;
    const std::optional<ManualConnectRequest> request = manualConnectRequest(address, token);
    if (!request) {
        // Reported through the AppState rather than written to m_statusText, because the next
        // updateStatus() would overwrite a text set here.
        m_appState->reportManualAddressError(settings_texts::badAddress);
        return;
    }
    m_appState->connectManual(request->host, request->port, request->token);
}

void ModelServerSettings::switchBack()
{
    if (m_appState)
        m_appState->chooseOnDeviceSource();
}

} // namespace qm
