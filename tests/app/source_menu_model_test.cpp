/*
 * Checks the menu that offers models and inference sources by turning its rows into strings and
 * comparing them with expected lists. A test first writes settings or places model files, then
 * starts the app state and attaches the menu to it. From there it acts through trigger() with a
 * row number, or directly on the state, and reads back the title, the rows and the state's active
 * model or backend. Row numbers count titles, hints and dividers too, so they shift with what is
 * listed. Arrow key stepping is tested on a bare entry list without any app state.
 */
#include "app/source_menu_model.h"

#include "app/on_device_support.h"
#include "app_state_fixture.h"
#include "ui/palette.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace qmtest {
namespace {

using Kind = DiscoveredBackend::Kind;
using Entry = SourceMenuEntry;

// "kind|text|icon" per row the menu's list shows, checked entries marked with "*".
QStringList describe(SourceMenuModel& menu)
{
    QStringList out;
    const QAbstractItemModel* rows = menu.entryModel();
    for (int i = 0; i < rows->rowCount(); ++i) {
        const QModelIndex at = rows->index(i, 0);
        // All four values go into one arg() call, which replaces the markers in a single pass, so
        // a percent sign inside a name is not taken for a marker.
        out << QStringLiteral("%1|%2|%3%4")
                   .arg(at.data(SourceMenuEntryList::KindRole).toString(),
                        at.data(SourceMenuEntryList::TextRole).toString(),
                        at.data(SourceMenuEntryList::IconRole).toString(),
                        at.data(SourceMenuEntryList::CheckedRole).toBool() ? QStringLiteral("*") : QString());
    }
    return out;
}

class SourceMenuTest : public AppStateFixture {
protected:
    // Settings and model files are put in place before this call, so the rows are built from them
    // at the start.
    void startMenu()
    {
        start();
        menu.setAppState(state.get());
    }
    SourceMenuModel menu;
};

TEST_F(SourceMenuTest, NoBackendNoModels)
{
    writeSettings(networkSettings());
    startMenu();
    EXPECT_EQ(menu.title(), QStringLiteral("No model"));
    EXPECT_EQ(menu.dotColor(), Palette::inactiveIndicator());
    // Without models two hints stand where the "Active model" section would be. The on-device row
    // is still offered, with its own icon and no check, because the settings choose another
    // source.
    EXPECT_EQ(describe(menu), (QStringList{
                                  "hint|No models available|",
                                  QString::fromUtf8("hint|Download one in Settings \u2192 Models|"),
                                  "divider||",
                                  "section|Source|",
                                  "onDevice|On-device (CPU)|cpu",
                                  "divider||",
                                  QString::fromUtf8("settings|Open Settings\u2026|gearshape"),
                              }));
}

TEST_F(SourceMenuTest, OnDeviceWithModels)
{
    placeOnDeviceModel(catalogRepo(0));
    placeOnDeviceModel(catalogRepo(1));
    startMenu();
    const QString first = CodingModel::catalog().at(0).info.displayName;
    const QString second = CodingModel::catalog().at(1).info.displayName;
    EXPECT_EQ(menu.title(), first);
    EXPECT_EQ(menu.dotColor(), Palette::success());
    // A checked row shows the checkmark in place of its usual icon. An unchecked model has no icon
    // at all, so its string ends with the bare separator.
    EXPECT_EQ(describe(menu), (QStringList{
                                  "section|Active model|",
                                  "model|" + first + "|checkmark*",
                                  "model|" + second + "|",
                                  "divider||",
                                  "section|Source|",
                                  "onDevice|On-device (CPU)|checkmark*",
                                  "divider||",
                                  QString::fromUtf8("settings|Open Settings\u2026|gearshape"),
                              }));

    // Row 0 is the section title, so the models start at row 1.
    menu.trigger(2); // the second model
    EXPECT_EQ(state->activeModelID(), catalogRepo(1));
    EXPECT_EQ(menu.title(), second);
}

TEST_F(SourceMenuTest, OnDeviceModelsThisBuildCannotRunAreMarkedAndRefused)
{
    const auto unsupported = std::find_if(CodingModel::catalog().begin(), CodingModel::catalog().end(),
                                          [](const CodingModel& m) { return !runsOnDevice(m.id()); });
    // Every use of the iterator below needs a real model, so the test is skipped when none is
    // found.
    if (unsupported == CodingModel::catalog().end())
        GTEST_SKIP() << "this build runs every catalog model";
    placeOnDeviceModel(catalogRepo(1));
    placeOnDeviceModel(unsupported->id());
    startMenu();
    // Both models must be listed before the rows are read, the unsupported one included: it is
    // shown with a mark, not left out.
    ASSERT_TRUE(waitFor([&] { return state->availableModels().size() == 2; }));
    const QStringList entries = describe(menu);
    EXPECT_TRUE(entries.contains("model|" + unsupported->info.displayName + " (not supported yet)|"))
        << entries.join('\n').toStdString();

    // Positions in entries() are the row numbers trigger() takes, so the distance from begin() can
    // be passed on directly.
    const auto index = std::find_if(menu.entries().begin(), menu.entries().end(),
                                    [&](const Entry& e) { return e.id == unsupported->id(); });
    ASSERT_NE(index, menu.entries().end());
    menu.trigger(int(index - menu.entries().begin()));
    // A refused choice leaves the active model alone and names the refused one in the notice.
    EXPECT_EQ(state->activeModelID(), catalogRepo(1));
    EXPECT_TRUE(state->notice().contains(unsupported->info.displayName)) << state->notice().toStdString();
}

TEST_F(SourceMenuTest, ServersAndTheCustomServer)
{
    AppSettings settings = networkSettings();
    settings.manualBackendHost = QStringLiteral("10.0.0.5");
    settings.manualBackendPort = 11434;
    writeSettings(settings);
    startMenu();
    // The discovered servers take the rows after the on-device one in the order given here, and
    // the custom server follows them.
    state->handleDiscovered({server(Kind::ollama, "127.0.0.1", 11434), server(Kind::sablewrenServe, "10.0.0.9", 8080)});
    made[0].backend->answerList({serverModel("llama")});
    // The answered model list may reach the state later, and the row numbers below count on its
    // one model row.
    ASSERT_TRUE(waitFor([&] { return !state->availableModels().isEmpty(); }));

    state->selectModel(QStringLiteral("not-on-this-server"));
    EXPECT_EQ(menu.title(), QStringLiteral("Ollama")) << "an active model the server does not list: the backend's name";
    QStringList entries = describe(menu);
    // Rows 0 to 2 are the title, the one model and the divider, so the sources begin at row 3.
    // That puts on-device at 4, the discovered servers at 5 and 6 and the custom server at 7.
    EXPECT_EQ(entries.mid(3), (QStringList{
                                  "section|Source|",
                                  "onDevice|On-device (CPU)|cpu",
                                  QString::fromUtf8("server|Ollama \u00b7 127.0.0.1|network"),
                                  QString::fromUtf8("server|Sablewren Serve \u00b7 10.0.0.9|network"),
                                  "manualServer|10.0.0.5:11434|network",
                                  "divider||",
                                  QString::fromUtf8("settings|Open Settings\u2026|gearshape"),
                              }));
    EXPECT_EQ(entries[1], "model|llama name|") << "no model carries the check";

    menu.trigger(7); // the custom server
    // The backend id contains host and port, which shows exactly which address was chosen.
    EXPECT_EQ(activeBackendId(), QStringLiteral("serve-10.0.0.5-11434"));
    EXPECT_EQ(describe(menu).at(7), "manualServer|10.0.0.5:11434|checkmark*");

    menu.trigger(6); // the second discovered server
    EXPECT_EQ(activeBackendId(), QStringLiteral("serve-10.0.0.9-8080"));
    // Choosing another server takes the check away, and the custom row goes back to its network
    // icon.
    EXPECT_EQ(describe(menu).at(7), "manualServer|10.0.0.5:11434|network");
}

TEST_F(SourceMenuTest, CustomServerNeedsHostAndPort)
{
    AppSettings settings;
    // Only the host is set and the port keeps its default, which is not enough for a custom server
    // row.
    settings.manualBackendHost = QStringLiteral("10.0.0.5");
    writeSettings(settings);
    startMenu();
    for (const Entry& entry : menu.entries())
        EXPECT_NE(entry.kind, Entry::Kind::manualServer);
}

TEST_F(SourceMenuTest, LargePortIsNotGrouped)
{
    AppSettings settings;
    settings.manualBackendHost = QStringLiteral("10.0.0.5");
    // The highest TCP port. Formatted as a number for a locale it could come out as "65,535",
    // which would be no usable address.
    settings.manualBackendPort = 65535;
    writeSettings(settings);
    startMenu();
    EXPECT_TRUE(describe(menu).contains("manualServer|10.0.0.5:65535|network"));
}

TEST_F(SourceMenuTest, OnDeviceItemSwitchesBack)
{
    writeSettings(networkSettings());
    startMenu();
    // Connects to a server first, so that choosing the on-device row later is a real switch.
    state->connectTo(server(Kind::lmStudio, "127.0.0.1", 1234));
    QSignalSpy settingsAsked(&menu, &SourceMenuModel::settingsRequested);
    // The settings row is the last one, whatever number of models and servers comes before it.
    menu.trigger(int(menu.entries().size()) - 1);
    EXPECT_EQ(settingsAsked.count(), 1);

    // Finds the row by kind, because its position depends on how many rows the model section
    // takes.
    for (int i = 0; i < menu.entries().size(); ++i) {
        if (menu.entries()[i].kind == Entry::Kind::onDevice) {
            menu.trigger(i);
            break;
        }
    }
    EXPECT_EQ(activeBackendId(), QStringLiteral("embedded-mlx"));
    // The switch must also reach the saved settings, not just the running backend.
    EXPECT_EQ(savedSettings().inferenceSource, AppSettings::InferenceSource::embedded);

    // Entries without an action and indexes out of range do nothing.
    menu.trigger(0);
    menu.trigger(-1);
    menu.trigger(1000);
    EXPECT_EQ(activeBackendId(), QStringLiteral("embedded-mlx"));
}

// The rows follow every rebuild: the list view holds no copy of its own.
TEST_F(SourceMenuTest, RowsFollowTheEntries)
{
    placeOnDeviceModel(catalogRepo(0));
    placeOnDeviceModel(catalogRepo(1));
    startMenu();
    // Attached before the selection changes, so the tester sees the model's signals during the
    // rebuild. In Fatal mode a broken model rule ends the test program at once.
    QAbstractItemModelTester tester(menu.entryModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    const QString second = CodingModel::catalog().at(1).info.displayName;
    state->selectModel(catalogRepo(1));
    // Skips the section title and takes the two model rows: the check has moved from the first to
    // the second.
    EXPECT_EQ(describe(menu).mid(1, 2), (QStringList{"model|" + CodingModel::catalog().at(0).info.displayName + "|",
                                                    "model|" + second + "|checkmark*"}));
    const QModelIndex settings = menu.entryModel()->index(menu.entryModel()->rowCount() - 1, 0);
    EXPECT_TRUE(settings.data(SourceMenuEntryList::ActionableRole).toBool());
    EXPECT_FALSE(menu.entryModel()->index(0, 0).data(SourceMenuEntryList::ActionableRole).toBool()) << "a section";
    EXPECT_EQ(menu.entryModel()->index(1, 0).data(SourceMenuEntryList::EntryIdRole).toString(), catalogRepo(0));
}

// The arrow keys pass over rows that cannot be chosen, and stop at the last choosable row.
TEST(SourceMenuEntryListTest, ArrowKeysSkipTitlesHintsAndDividers)
{
    // The choosable rows here are 1, 2, 5 and 7; 0 and 4 are titles, 3 and 6 dividers.
    SourceMenuEntryList rows;
    rows.setEntries({{Entry::Kind::section, "Active model"}, {Entry::Kind::model, "a"}, {Entry::Kind::model, "b"},
                     {Entry::Kind::divider}, {Entry::Kind::section, "Source"}, {Entry::Kind::onDevice, "cpu"},
                     {Entry::Kind::divider}, {Entry::Kind::settings, "settings"}});
    struct Case {
        int from;
        int step;
        int expected;
    };
    // From -1, meaning no current row, a step down gives the first choosable row and a step up the
    // last. From 2 a step down passes 3 and 4 and lands on 5. At either end, with step 0, or from
    // a row outside the list such as 8 or -2, the given row comes back unchanged.
    for (const Case& c : {Case{-1, 1, 1}, Case{-1, -1, 7}, Case{1, -1, 1}, Case{1, 1, 2}, Case{2, 1, 5},
                          Case{5, -1, 2}, Case{5, 1, 7}, Case{7, 1, 7}, Case{7, -1, 5}, Case{0, 1, 1},
                          Case{3, -1, 2}, Case{2, 0, 2}, Case{8, 1, 8}, Case{-2, 1, -2}})
        EXPECT_EQ(rows.nextChoosableRow(c.from, c.step), c.expected) << "from " << c.from << " step " << c.step;

    // Only hints and titles: nothing to move to.
    rows.setEntries({{Entry::Kind::hint, "No models available"}, {Entry::Kind::divider}});
    EXPECT_EQ(rows.nextChoosableRow(-1, 1), -1);
    EXPECT_EQ(rows.nextChoosableRow(-1, -1), -1);
    // An empty list also answers -1, without touching any row.
    rows.setEntries({});
    EXPECT_EQ(rows.nextChoosableRow(-1, 1), -1);
}

TEST_F(SourceMenuTest, ChangedOnlyOnRealChange)
{
    // Does the two steps of startMenu() separately, so the spy is connected before the menu gets
    // its state.
    start();
    QSignalSpy changed(&menu, &SourceMenuModel::changed);
    menu.setAppState(state.get());
    // Attaching may emit changed() itself, so only signals after this point count.
    const int afterSet = changed.count();
    // An empty discovery result and an opened file alter nothing the menu shows, so neither may
    // emit changed().
    state->handleDiscovered({});
    state->setOpenedFileURL(QUrl::fromLocalFile(QStringLiteral("/x")));
    EXPECT_EQ(changed.count(), afterSet);
}

} // namespace
} // namespace qmtest
