/*
 * Computes a title, a dot colour and a flat list of menu entries from the AppState, and turns a
 * chosen row back into a call on it. Every signal connected in setAppState() leads to rebuild(),
 * which works everything out afresh but stores and announces it only when something differs.
 * trigger() reads the stored entries, so the row it takes is a row of the last rebuild.
 */
#include "app/source_menu_model.h"

#include "app/app_state.h"
#include "app/on_device_support.h"
#include "ui/palette.h"

namespace qm {

namespace {

using Kind = SourceMenuEntry::Kind;

// Falls back in steps: the display name of the listed model with the active id, then the active
// backend's name, then a fixed text. An active id that is missing from the list falls through to
// the backend's name.
QString menuTitle(const AppState& state)
{
    if (state.activeModelID()) {
        for (const ModelInfo& model : state.availableModels()) {
            if (model.huggingFaceRepo == *state.activeModelID())
                return model.displayName;
        }
    }
    if (state.activeBackend())
        return state.activeBackend()->displayName();
    return QStringLiteral("No model");
}

QList<SourceMenuEntry> menuEntries(const AppState& state)
{
    QList<SourceMenuEntry> entries;
    if (!state.availableModels().isEmpty()) {
        entries.append({Kind::section, QStringLiteral("Active model"), {}, {}, false});
        const bool onDeviceModels = state.settings().inferenceSource == AppSettings::InferenceSource::embedded;
        for (const ModelInfo& model : state.availableModels()) {
            // An empty optional equals no id, so without an active model no row gets the
            // checkmark.
            const bool active = state.activeModelID() == model.huggingFaceRepo;
            const QString name =
                onDeviceModels ? markedModelName(model.displayName, model.huggingFaceRepo) : model.displayName;
            entries.append({Kind::model, name, active ? QStringLiteral("checkmark") : QString(),
                            model.huggingFaceRepo, active});
        }
    } else {
        entries.append({Kind::hint, QStringLiteral("No models available"), {}, {}, false});
        entries.append({Kind::hint, QStringLiteral("Download one in Settings \u2192 Models"), {}, {}, false});
    }
    entries.append({Kind::divider, {}, {}, {}, false});

    entries.append({Kind::section, QStringLiteral("Source"), {}, {}, false});
    const AppSettings& settings = state.settings();
    const bool onDevice = settings.inferenceSource == AppSettings::InferenceSource::embedded;
    entries.append({Kind::onDevice, QStringLiteral("On-device (CPU)"),
                    onDevice ? QStringLiteral("checkmark") : QStringLiteral("cpu"), {}, onDevice});
    for (const DiscoveredBackend& server : state.discoveredBackends()) {
        // trigger() hands this id text, a UUID without braces, back to chooseDiscoveredBackend().
        entries.append({Kind::server, discoveredKindName(server.kind) + QStringLiteral(" \u00b7 ") + server.host,
                        QStringLiteral("network"), server.id.toString(QUuid::WithoutBraces), false});
    }
    if (settings.manualBackendHost && settings.manualBackendPort) {
        const QString port = QString::number(*settings.manualBackendPort);
        // The id is put together here to compare with the active backend's: host "box" and port
        // 8000 give "serve-box-8000", while the row reads "box:8000". If the backend's id takes
        // another form, the row loses its checkmark.
        const bool active = !onDevice && state.activeBackend() &&
                            state.activeBackend()->id() == QStringLiteral("serve-") + *settings.manualBackendHost +
                                                               QLatin1Char('-') + port;
        entries.append({Kind::manualServer, *settings.manualBackendHost + QLatin1Char(':') + port,
                        active ? QStringLiteral("checkmark") : QStringLiteral("network"), {}, active});
    }
    entries.append({Kind::divider, {}, {}, {}, false});
    entries.append({Kind::settings, QStringLiteral("Open Settings\u2026"), QStringLiteral("gearshape"), {}, false});
    return entries;
}

// Lists of different lengths compare unequal, as both ends are passed. A field added to
// SourceMenuEntry must be compared here too, or rebuild() drops a change in that field alone.
bool sameEntries(const QList<SourceMenuEntry>& a, const QList<SourceMenuEntry>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SourceMenuEntry& x, const SourceMenuEntry& y) {
        return x.kind == y.kind && x.text == y.text && x.icon == y.icon && x.id == y.id && x.checked == y.checked;
    });
}

} // namespace

// Empty without an AppState too, since the list then has no entries at all.
QStringList SourceMenuModel::hints() const
{
    QStringList texts;
    for (const SourceMenuEntry& entry : entries()) {
        if (entry.kind == SourceMenuEntry::Kind::hint)
            texts << entry.text;
    }
    return texts;
}

SourceMenuModel::SourceMenuModel(QObject* parent)
    : QObject(parent)
{
    // m_title is still empty here, so this first call differs from it and stores "No model".
    rebuild();
}

void SourceMenuModel::setAppState(AppState* state)
{
    if (state == m_appState)
        return;
    // The QPointer is null if the old state has been destroyed; Qt has then removed its
    // connections itself.
    if (m_appState)
        disconnect(m_appState, nullptr, this, nullptr);
    m_appState = state;
    if (state) {
        for (auto signal : {&AppState::activeBackendChanged, &AppState::availableModelsChanged,
                            &AppState::activeModelIDChanged, &AppState::discoveredBackendsChanged,
                            &AppState::settingsChanged})
            connect(state, signal, this, &SourceMenuModel::rebuild);
    }
    // Handlers of this signal still read the old title and entries; the new ones are announced by
    // changed() from rebuild().
    emit appStateChanged();
    rebuild();
}

void SourceMenuModel::rebuild()
{
    const QString title = m_appState ? menuTitle(*m_appState) : QStringLiteral("No model");
    const QColor dot = m_appState && m_appState->hasActiveBackend() ? Palette::success() : Palette::inactiveIndicator();
    QList<SourceMenuEntry> entries = m_appState ? menuEntries(*m_appState) : QList<SourceMenuEntry>();
    if (title == m_title && dot == m_dotColor && sameEntries(entries, this->entries()))
        return;
    // All three are stored before the one signal that covers them, so a handler never sees a new
    // title beside old entries.
    m_title = title;
    m_dotColor = dot;
    m_entryList.setEntries(std::move(entries));
    emit changed();
}

// Length is counted in UTF-16 units, not in pixels, and the first of equally long texts wins. With
// no models or servers listed, "Download one in Settings → Models" (33) beats "No models
// available" (19). An empty list gives an empty string.
QString SourceMenuModel::widestText() const
{
    QString widest;
    for (const SourceMenuEntry& entry : entries()) {
        if (entry.text.size() > widest.size())
            widest = entry.text;
    }
    return widest;
}

void SourceMenuModel::trigger(int index)
{
    if (!m_appState || index < 0 || index >= entries().size())
        return;
    // Taken as a copy because the calls below can change the AppState, whose signals run rebuild()
    // and replace the list while the entry is still in use.
    const SourceMenuEntry entry = entries()[index];
    switch (entry.kind) {
    case Kind::model:
        m_appState->selectModel(entry.id);
        break;
    case Kind::onDevice:
        m_appState->chooseOnDeviceSource();
        break;
    case Kind::server:
        m_appState->chooseDiscoveredBackend(entry.id);
        break;
    case Kind::manualServer:
        m_appState->chooseManualBackend();
        break;
    case Kind::settings:
        emit settingsRequested();
        break;
    case Kind::section:
    case Kind::hint:
    case Kind::divider:
        break;
    }
}

} // namespace qm
