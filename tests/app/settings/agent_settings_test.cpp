#include "app/app_state_fixture.h"
#include "app/settings/agent_settings_model.h"

#include <QSignalSpy>

namespace qmtest {
namespace {

class AgentSettingsTest : public AppStateFixture {};

TEST_F(AgentSettingsTest, EachSwitchSavesItsOneFieldThroughTheSettings)
{
    start();
    AgentSettingsModel agent;
    agent.setAppState(state.get());

    struct Switch {
        const char* name;
        bool (AgentSettingsModel::*get)() const;
        void (AgentSettingsModel::*set)(bool);
        bool AppSettings::*field;
    };
    const Switch switches[] = {
        {"autoApproveReads", &AgentSettingsModel::autoApproveReads, &AgentSettingsModel::setAutoApproveReads,
         &AppSettings::autoApproveReads},
        {"requireTypedConfirm", &AgentSettingsModel::requireTypedConfirmForDestructive,
         &AgentSettingsModel::setRequireTypedConfirmForDestructive, &AppSettings::requireTypedConfirmForDestructive},
        {"turnByTurnMode", &AgentSettingsModel::turnByTurnMode, &AgentSettingsModel::setTurnByTurnMode,
         &AppSettings::turnByTurnMode},
        {"autoCompact", &AgentSettingsModel::autoCompact, &AgentSettingsModel::setAutoCompact, &AppSettings::autoCompact},
    };
    for (const Switch& s : switches) {
        const AppSettings before = state->settings();
        const bool flipped = !(agent.*s.get)();
        QSignalSpy changed(&agent, &AgentSettingsModel::settingsChanged);
        (agent.*s.set)(flipped);
        EXPECT_EQ((agent.*s.get)(), flipped) << s.name;
        EXPECT_EQ(changed.count(), 1) << s.name;
        AppSettings expected = before;
        expected.*s.field = flipped;
        expected.embeddedModelRepo = manager->selectedRepo(); // updateSettings keeps the manager's choice
        EXPECT_EQ(savedSettings(), expected) << s.name;
    }
}

TEST_F(AgentSettingsTest, FollowsChangesMadeElsewhereAndShowsTheThreshold)
{
    AppSettings settings;
    settings.compactionThreshold = 0.29;
    writeSettings(settings);
    start();
    AgentSettingsModel agent;
    agent.setAppState(state.get());
    EXPECT_EQ(agent.warningThresholdText(), "28%");

    // The agent panel's "Step" switch edits the same field.
    AppSettings changed = state->settings();
    changed.turnByTurnMode = true;
    state->updateSettings(changed);
    EXPECT_TRUE(agent.turnByTurnMode());
}

} // namespace
} // namespace qmtest
