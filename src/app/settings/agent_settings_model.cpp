#include "app/settings/agent_settings_model.h"

#include "app/app_state.h"
#include "app/settings/settings_display.h"

namespace qm {

AgentSettingsModel::AgentSettingsModel(QObject* parent)
    : QObject(parent)
{
}

void AgentSettingsModel::setAppState(AppState* state)
{
    if (state == m_appState)
        return;
    disconnect(m_settingsConnection);
    m_appState = state;
    if (m_appState)
        m_settingsConnection =
            connect(m_appState, &AppState::settingsChanged, this, &AgentSettingsModel::settingsChanged);
    emit appStateChanged();
    emit settingsChanged();
}

bool AgentSettingsModel::read(bool AppSettings::*field) const
{
    return m_appState ? m_appState->settings().*field : AppSettings{}.*field;
}

void AgentSettingsModel::write(bool AppSettings::*field, bool value)
{
    if (!m_appState)
        return;
    AppSettings changed = m_appState->settings();
    changed.*field = value;
    m_appState->updateSettings(changed);
}

QString AgentSettingsModel::warningThresholdText() const
{
    return qm::warningThresholdText(m_appState ? m_appState->settings().compactionThreshold
                                               : AppSettings{}.compactionThreshold);
}

} // namespace qm
