// AppState: the forms in which QML reads the fields and calls the operations.
#include "app/app_state.h"

#include "model/session_store.h"
#include "platform/logging.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace qm {

// The manual kind leaves the switch and shares the last return, so a value outside the enum reads
// "Manual" too. Without a default case, the compiler can warn here when a new kind is added.
QString discoveredKindName(DiscoveredBackend::Kind kind)
{
    switch (kind) {
    case DiscoveredBackend::Kind::sablewrenServe:
        return QStringLiteral("Sablewren Serve");
    case DiscoveredBackend::Kind::ollama:
        return QStringLiteral("Ollama");
    case DiscoveredBackend::Kind::lmStudio:
        return QStringLiteral("LM Studio");
    case DiscoveredBackend::Kind::manual:
        break;
    }
    return QStringLiteral("Manual");
}

namespace {

// The id is the repository name, the same string that selectModel() takes and that the active
// model id is compared with, so QML can hand it back unchanged.
QVariantMap modelMap(const ModelInfo& model)
{
    QStringList capabilities;
    for (ModelCapability capability : model.capabilities)
        capabilities << modelCapabilityText(capability);
    return {{QStringLiteral("id"), model.huggingFaceRepo},
            {QStringLiteral("displayName"), model.displayName},
            {QStringLiteral("capabilities"), capabilities},
            {QStringLiteral("supportsVision"), model.supportsVision()},
            {QStringLiteral("contextLength"), qint64(model.contextLength)}};
}

} // namespace

QVariantList AppState::discoveredBackendList() const
{
    QVariantList list;
    for (const DiscoveredBackend& server : m_discoveredBackends) {
        // Written without braces. chooseDiscoveredBackend() parses this text back into a QUuid,
        // which accepts both forms.
        list.append(QVariantMap{{QStringLiteral("id"), server.id.toString(QUuid::WithoutBraces)},
                                {QStringLiteral("kind"), discoveredKindName(server.kind)},
                                {QStringLiteral("host"), server.host},
                                {QStringLiteral("port"), server.port},
                                {QStringLiteral("isLoopback"), server.isLoopback},
                                {QStringLiteral("isActive"), isActiveBackend(server)}});
    }
    return list;
}

// These words are what QML compares with, so they must stay as they are when the enum's names
// change. The idle state shares the last return with values outside the enum.
QString AppState::manualConnectionStateText() const
{
    switch (m_manualConnection.state) {
    case ManualConnectionStatus::State::offline:
        return QStringLiteral("offline");
    case ManualConnectionStatus::State::idle:
        break;
    case ManualConnectionStatus::State::connecting:
        return QStringLiteral("connecting");
    case ManualConnectionStatus::State::online:
        return QStringLiteral("online");
    }
    return QStringLiteral("idle");
}

// With no active backend the map is empty, so its "id" is undefined in QML and not an empty text.
QVariantMap AppState::activeBackendMap() const
{
    if (!m_activeBackend)
        return {};
    return {{QStringLiteral("id"), m_activeBackend->id()}, {QStringLiteral("displayName"), m_activeBackend->displayName()}};
}

QVariantList AppState::availableModelList() const
{
    QVariantList list;
    for (const ModelInfo& model : m_availableModels)
        list.append(modelMap(model));
    return list;
}

// Goes through the settings file's JSON, so the keys QML reads are the file's member names, the
// same ones the map form of updateSettings() takes.
QVariantMap AppState::settingsMap() const
{
    return QJsonDocument::fromJson(m_settings.toFileJson()).object().toVariantMap();
}

// Lays the changes over the current settings as JSON and parses the whole again, so members not
// named in the map keep their values. It is all or nothing: of two changes, one with a value
// fromFileJson() refuses, neither is applied.
void AppState::updateSettings(const QVariantMap& changes)
{
    QJsonObject merged = QJsonDocument::fromJson(m_settings.toFileJson()).object();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        merged.insert(it.key(), QJsonValue::fromVariant(it.value()));
    std::optional<AppSettings> settings = AppSettings::fromFileJson(QJsonDocument(merged).toJson(QJsonDocument::Compact));
    if (!settings) {
        qCWarning(lcApp) << "Settings not applied: a member has the wrong type or value" << changes.keys();
        return;
    }
    // The parsed settings were built from the file's JSON and not from the credential store, so
    // the token in memory is carried over by hand before they replace the current ones.
    settings->manualBackendAuthToken = m_settings.manualBackendAuthToken; // changed only by connectManual
    updateSettings(*settings);
}

QVariantList AppState::recentSessionList() const
{
    QVariantList list;
    for (const QMSession& session : recentSessions()) {
        qint64 messageCount = 0;
        // The try is inside the loop, so a session whose messages cannot be counted still gets its
        // row, with a count of 0, and the sessions after it are listed as usual.
        try {
            messageCount = m_services.store->messageCount(session.id);
        } catch (const std::exception& error) {
            qCWarning(lcApp).noquote() << "Cannot count a stored session's messages:" << error.what();
        }
        list.append(QVariantMap{{QStringLiteral("id"), session.id.toString(QUuid::WithoutBraces)},
                                {QStringLiteral("title"), session.title},
                                {QStringLiteral("projectPath"), session.projectPath},
                                {QStringLiteral("modelID"), session.modelID},
                                {QStringLiteral("updatedAt"), session.updatedAt},
                                {QStringLiteral("messageCount"), messageCount}});
    }
    return list;
}

// Text that is no UUID parses to the null id and is ignored without a log line. A well-formed id
// that the store does not know is logged, and so is a failed read; in each case the live session
// is left alone.
void AppState::resumeSession(const QString& sessionId)
{
    const QUuid id(sessionId);
    if (id.isNull() || !m_services.store)
        return;
    try {
        if (const std::optional<QMSession> session = m_services.store->fetchSession(id)) {
            resumeSession(*session);
            return;
        }
    } catch (const std::exception& error) {
        qCWarning(lcApp).noquote() << "Cannot read the stored sessions:" << error.what();
        return;
    }
    qCWarning(lcApp) << "No stored session with the id" << sessionId;
}

} // namespace qm
