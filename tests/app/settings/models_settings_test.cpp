/*
 * Drives the model behind the Models tab without a window and checks it against the model manager,
 * the application state and the saved settings. A test first puts in place what a start reads,
 * such as model folders, saved settings or a stored token, and then calls startWithTab, which
 * starts the state and binds the tab to it. Calls on the tab then choose, download, delete or
 * refuse a model, and the results are read back through the row roles and the tab's texts. Changes
 * that arrive through the event loop are awaited with waitFor, while those expected at once are
 * compared directly.
 */
#include "settings_fixture.h"

#include "app/on_device_support.h"
#include "backends/embedded/model_folder_lock.h"

#include <QFile>
#include <QSignalSpy>

namespace qmtest {
namespace {

// catalogModel finds an entry by comparing this text with its display name, so it must match the
// catalog exactly; a mismatch adds a test failure and yields an empty model.
const QString coder7B = QStringLiteral("Qwen2.5-Coder 7B");   // 4.3 GB: needs 5.59 GB
const QString coder14B = QStringLiteral("Qwen2.5-Coder 14B"); // 8.2 GB: needs 10.66 GB

TEST_F(SettingsFixture, ListsTheTiersThatHaveModelsWithTheirRows)
{
    startWithTab();
    EmbeddedModelRows& rows = *models->rows();
    QStringList headings;
    int modelRows = 0;
    // Headings and models share one flat list, and only IsHeadingRole tells them apart. The order
    // in which headings are collected is therefore the order in which the view shows the tiers.
    for (int i = 0; i < rows.rowCount(); ++i) {
        if (rows.data(rows.index(i), EmbeddedModelRows::IsHeadingRole).toBool())
            headings << rows.data(rows.index(i), EmbeddedModelRows::HeadingRole).toString();
        else
            ++modelRows;
    }
    EXPECT_EQ(headings, (QStringList{"Primary", "Balanced", "Fast"}));
    // Every row that is no heading counts as a model, so a catalog entry that is missing or listed
    // twice breaks this equality.
    EXPECT_EQ(modelRows, CodingModel::catalog().size());
    EXPECT_EQ(rowValue(catalogModel(coder7B).id(), EmbeddedModelRows::SizeTextRole).toString(), "4.3 GB");
    EXPECT_EQ(rowValue(catalogModel(coder7B).id(), EmbeddedModelRows::StateRole).toString(), "notDownloaded");
}

TEST_F(SettingsFixture, SelectsARowOnlyWhileOnDeviceAndItsRepoIsTheManagersChoice)
{
    const QString repo = catalogModel(coder7B).id();
    placeOnDeviceModel(repo);
    startWithTab();
    // The list of models fills after the start, so the test waits for it before choosing from it.
    ASSERT_TRUE(waitFor([&] { return !state->availableModels().isEmpty(); }));

    models->useModel(repo);
    EXPECT_EQ(manager->selectedRepo(), repo);
    // row() returns the state kept for the model, while rowValue() goes through data() as the view
    // does; the two must agree.
    EXPECT_TRUE(row(repo)->isSelected);
    EXPECT_TRUE(rowValue(repo, EmbeddedModelRows::IsSelectedRole).toBool());
    EXPECT_EQ(models->currentlyUsingText(), QString::fromUtf8("On this computer \u00B7 Qwen2.5-Coder 7B"));
    EXPECT_EQ(models->currentlyUsingSymbol(), "cpu");

    // A server as the source: no row is selected, though the manager keeps its choice.
    state->connectManual(QStringLiteral("127.0.0.1"), 1234, std::nullopt);
    // The manager's choice outlives the change of source, which is why the selected flag has to
    // depend on both the source and the chosen repo.
    EXPECT_EQ(manager->selectedRepo(), repo);
    EXPECT_FALSE(row(repo)->isSelected);
    EXPECT_FALSE(rowValue(repo, EmbeddedModelRows::IsSelectedRole).toBool());
    EXPECT_EQ(models->currentlyUsingSymbol(), "network");
    EXPECT_EQ(models->currentlyUsingText(), "127.0.0.1"); // the scripted backend's name

    // "Use this model" leaves the server and selects the row again.
    models->useModel(repo);
    EXPECT_TRUE(state->isOnDeviceSource());
    EXPECT_TRUE(row(repo)->isSelected);
}

TEST_F(SettingsFixture, TappingTheMarkSelectsOnlyADownloadedModel)
{
    const QString downloaded = catalogModel(coder7B).id();
    const QString missing = catalogModel(coder14B).id();
    placeOnDeviceModel(downloaded);
    startWithTab();
    // The choice before the tap is remembered, not assumed to be empty, because a start with a
    // downloaded model may already have made one.
    const QString before = manager->selectedRepo();

    models->tapSelectionMark(missing);
    EXPECT_EQ(manager->selectedRepo(), before);
    // Starting writes no settings file, so a file found here could only come from the tap.
    EXPECT_FALSE(QFile::exists(settingsPath())) << "nothing was saved";

    models->tapSelectionMark(downloaded);
    // One tap must reach three places: the manager's choice, the active model of the application
    // and the settings on disk.
    EXPECT_EQ(manager->selectedRepo(), downloaded);
    EXPECT_EQ(state->activeModelID(), downloaded);
    EXPECT_EQ(savedSettings().embeddedModelRepo, downloaded);
}

TEST_F(SettingsFixture, AModelThatDoesNotFitWarnsAndAsksBeforeDownloading)
{
    // With 16 GiB about 9 GB counts as usable. The 14B model needs 9.93 GB and is over that, while
    // the 7B model stays below it, so one budget covers both outcomes.
    startWithTab(MemoryBudget{16 * GiB});
    const CodingModel fits = catalogModel(coder7B);
    const CodingModel tight = catalogModel(coder14B);

    EXPECT_EQ(rowValue(fits.id(), EmbeddedModelRows::MemoryWarningRole).toString(), "");
    EXPECT_EQ(rowValue(tight.id(), EmbeddedModelRows::MemoryWarningRole).toString(),
              QString::fromUtf8("Tight for 16 GB RAM \u2014 needs ~9.93 GB once the chat grows; may run out of memory."));

    // The spy is attached before the first request so that it sees the question both open and
    // close.
    QSignalSpy dialog(models.get(), &ModelsSettingsModel::lowMemoryConfirmChanged);
    models->requestDownload(tight.id());
    EXPECT_TRUE(models->showLowMemoryConfirm());
    EXPECT_EQ(models->lowMemoryTitle(), "Not enough memory for Qwen2.5-Coder 14B");
    EXPECT_EQ(models->lowMemoryMessage(),
              QString::fromUtf8("This model needs roughly 9.93 GB once the conversation grows, but only about 9 GB is "
                                "safely usable on this 16 GB computer (after the system and other apps). It may crash "
                                "with an out-of-memory error mid-task. A smaller model (e.g. the 14B) is recommended "
                                "here."));
    // A request for a model that is too large only raises the question; the manager hears nothing
    // until downloadAnyway.
    EXPECT_EQ(manager->downloadState(tight.id()), DownloadState::notDownloaded()) << "nothing started";

    // Cancel starts nothing; "Download anyway" starts the download.
    models->dismissLowMemory();
    EXPECT_FALSE(models->showLowMemoryConfirm());
    EXPECT_EQ(manager->downloadState(tight.id()), DownloadState::notDownloaded());

    models->requestDownload(tight.id());
    models->downloadAnyway();
    EXPECT_FALSE(models->showLowMemoryConfirm());
    // The state is already downloading when downloadAnyway returns, so the test needs no wait
    // here, unlike for the failure that follows.
    EXPECT_EQ(manager->downloadState(tight.id()).kind, DownloadState::Kind::downloading);
    ASSERT_TRUE(waitFor([&] { return manager->downloadState(tight.id()).kind == DownloadState::Kind::failed; }))
        << "the hub does not know the model";
    // Two openings and two closings: the first request, the dismissal, the second request and
    // downloadAnyway.
    EXPECT_EQ(dialog.count(), 4);

    // Retry applies the memory test again.
    models->requestDownload(tight.id());
    EXPECT_TRUE(models->showLowMemoryConfirm());
    // While the question is open the earlier failure stays in place, so refusing would still leave
    // the row with its failed state.
    EXPECT_EQ(manager->downloadState(tight.id()).kind, DownloadState::Kind::failed);
}

TEST_F(SettingsFixture, DownloadFailsShowsWhyRetriesAndEndsInTheModelList)
{
    startWithTab();
    const CodingModel model = catalogModel(coder7B);
    // The 503 answers the request for the model's file listing, so this attempt fails before there
    // are any weights to fetch.
    hub.route(TestHub::listingPath(model.id()), Reply::status(503, "busy", "text/plain"));

    models->requestDownload(model.id());
    ASSERT_TRUE(waitFor([&] { return manager->downloadState(model.id()).kind == DownloadState::Kind::failed; }));
    // The wording comes from the manager and is not fixed here; the test demands only that it is
    // not empty and that the row repeats it unchanged.
    const QString reason = manager->downloadState(model.id()).errorText;
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_EQ(rowValue(model.id(), EmbeddedModelRows::StateRole).toString(), "failed");
    EXPECT_EQ(rowValue(model.id(), EmbeddedModelRows::FailureTextRole).toString(), reason);
    EXPECT_TRUE(state->availableModels().isEmpty()) << "a failure lists nothing new";

    // Retry: the weights arrive in two parts with a pause, so progress shows between them.
    const QByteArray weights(200000, 'w');
    // This replaces the failing listing with a working one. The slow reply for the weights is
    // routed afterwards so that it takes the place of the plain reply for that file.
    hub.serveModel(model.id(), {{"config.json", "{}"}, {"model.safetensors", weights}});
    Reply slow;
    // The header announces all 200000 bytes, but only 100000 arrive before the pause of 400 ms,
    // which leaves the progress strictly between 0 and 1 for that time.
    slow.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(weights.size()) + "\r\n\r\n")
        .send(weights.left(100000))
        .pause(400)
        .send(weights.mid(100000))
        .close();
    hub.route(TestHub::filePath(model.id(), "model.safetensors"), slow);

    bool sawPartProgress = false; // a fraction strictly between 0 and 1
    // Progress is sampled whenever a row changes, because the partial value is gone by the time
    // the download has finished and could not be checked then.
    QObject::connect(models->rows(), &QAbstractItemModel::dataChanged, models.get(), [&] {
        const double progress = rowValue(model.id(), EmbeddedModelRows::ProgressRole).toDouble();
        if (rowValue(model.id(), EmbeddedModelRows::StateRole).toString() == "downloading" && progress > 0 && progress < 1)
            sawPartProgress = true;
    });
    models->requestDownload(model.id());
    ASSERT_TRUE(waitFor([&] { return manager->downloadState(model.id()) == DownloadState::downloaded(); }));
    EXPECT_TRUE(sawPartProgress);

    // The finished download lists the model for the application.
    ASSERT_TRUE(waitFor([&] { return !state->availableModels().isEmpty(); }));
    EXPECT_EQ(state->availableModels().first().huggingFaceRepo, model.id());
    // The hub served only about 200 KB, yet the text says 4.3 GB: the figure follows the model's
    // stated size, not the bytes in its folder.
    EXPECT_EQ(models->diskUsedText(), "4.3 GB");

    // Delete: at once; the row offers Download again and the model leaves the list.
    models->deleteModel(model.id());
    EXPECT_EQ(rowValue(model.id(), EmbeddedModelRows::StateRole).toString(), "notDownloaded");
    EXPECT_EQ(models->diskUsedText(), "Zero KB");
    // The row changes within deleteModel, but the application's list follows later and has to be
    // awaited.
    ASSERT_TRUE(waitFor([&] { return state->availableModels().isEmpty(); }));
}

// A load holds the model's folder shared while it reads it, another process's re-download
// exclusively while it swaps the new folder in: "Delete" keeps the model and says which, beside
// the model's row.
TEST_F(SettingsFixture, DeletingAModelWhoseFolderIsHeldKeepsItAndSaysWhy)
{
    // Each case pairs a way of holding the folder with the message it must lead to, since a load
    // and a swap are explained differently.
    const struct {
        const char* name;
        qm::ModelFolderLock::Use holder;
        QString reason;
    } cases[] = {
        {"a load", qm::ModelFolderLock::Use::reading,
         coder7B + " is being loaded into memory. Delete it once loading has finished."},
        {"another process's swap", qm::ModelFolderLock::Use::swapping,
         coder7B + " is being replaced by a new download in another Quillmoor process. Delete it once that download "
                   "has finished."},
    };
    const QString repo = catalogModel(coder7B).id();
    startWithTab();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        placeOnDeviceModel(repo);
        // The tab is already running, so the manager has to look at the disk again to notice the
        // folder. The second case needs this too, because the first one ends by deleting the
        // model.
        manager->refreshStates();
        // The optional lets the lock be released in the middle of the loop body with reset(),
        // before the deletion is tried again.
        std::optional<qm::ModelFolderLock> holder(std::in_place, manager->snapshotURL(repo), c.holder);
        // Without a lock that is really held, the deletion would go through and the case would
        // test nothing.
        ASSERT_TRUE(holder->isHeld());

        models->deleteModel(repo);
        EXPECT_EQ(models->choiceError(), c.reason);
        EXPECT_EQ(models->choiceErrorRepo(), repo);
        EXPECT_EQ(rowValue(repo, EmbeddedModelRows::StateRole).toString(), "downloaded");

        holder.reset();
        models->deleteModel(repo);
        // A deletion that succeeds clears both the message and the repo it belongs to, so no old
        // reason stays beside the row.
        EXPECT_EQ(models->choiceError(), "");
        EXPECT_EQ(models->choiceErrorRepo(), "");
        EXPECT_EQ(rowValue(repo, EmbeddedModelRows::StateRole).toString(), "notDownloaded");
    }
}

TEST_F(SettingsFixture, ShowingTheTabFillsTheServerFieldsAfresh)
{
    AppSettings settings = networkSettings();
    settings.manualBackendHost = QStringLiteral("10.0.0.5");
    settings.manualBackendPort = 8080;
    // The settings and the token are written before the start, as the state is built from what it
    // finds then. The token lives in the credential store, apart from the host and port.
    writeSettings(settings);
    credentials.write(QStringLiteral("manualBackendAuthToken"), QStringLiteral("s3cret"));
    startWithTab();

    models->shown();
    EXPECT_TRUE(models->showAdvanced());
    // Host and port are saved separately and joined for the single address field.
    EXPECT_EQ(models->addressField(), "10.0.0.5:8080");
    EXPECT_EQ(models->tokenField(), "s3cret");

    // Unsent edits go when the tab is shown again.
    models->setAddressField(QStringLiteral("typed:1"));
    models->setTokenField(QStringLiteral("typed"));
    // The section is closed by hand, so finding it open below proves that shown() sets it again
    // from the source in use.
    models->setShowAdvanced(false);
    models->shown();
    EXPECT_EQ(models->addressField(), "10.0.0.5:8080");
    EXPECT_EQ(models->tokenField(), "s3cret");
    EXPECT_TRUE(models->showAdvanced());

    // Back on this computer the section starts collapsed.
    state->chooseOnDeviceSource();
    models->shown();
    EXPECT_FALSE(models->showAdvanced());
}

TEST_F(SettingsFixture, EmptyFieldsWithoutASavedServer)
{
    startWithTab();
    // The fields are filled first; otherwise empty fields would not show that shown() clears them.
    models->setAddressField(QStringLiteral("x:1"));
    models->setTokenField(QStringLiteral("t"));
    models->shown();
    EXPECT_EQ(models->addressField(), "");
    EXPECT_EQ(models->tokenField(), "");
    EXPECT_FALSE(models->showAdvanced());
    // No model is downloaded, so the text names the place alone, without the dot and a model name
    // after it.
    EXPECT_EQ(models->currentlyUsingText(), "On this computer");
}

// A downloaded catalog model this build cannot run is marked and cannot be chosen; the error
// says why, and a model that runs is chosen as before.
TEST_F(SettingsFixture, AModelThisBuildCannotRunIsMarkedAndRefused)
{
    // Which models run depends on the build, so the entry is searched for at run time. Both ends
    // of the range come from separate calls, which works only because catalog() returns the same
    // container each time.
    const auto unsupported = std::find_if(CodingModel::catalog().begin(), CodingModel::catalog().end(),
                                          [](const CodingModel& m) { return !runsOnDevice(m.id()); });
    if (unsupported == CodingModel::catalog().end())
        GTEST_SKIP() << "this build runs every catalog model";
    const QString refused = unsupported->id();
    const QString runs = catalogModel(coder7B).id();
    placeOnDeviceModel(refused);
    placeOnDeviceModel(runs);
    startWithTab();
    // Both models are listed, the one that cannot run as well; being listed does not mean that a
    // model can be chosen.
    ASSERT_TRUE(waitFor([&] { return state->availableModels().size() == 2; }));
    EXPECT_EQ(state->activeModelID(), runs) << "only a model that runs is chosen by itself";

    EXPECT_EQ(rowValue(refused, EmbeddedModelRows::DisplayNameRole).toString(),
              unsupported->info.displayName + " (not supported yet)");
    EXPECT_EQ(rowValue(runs, EmbeddedModelRows::DisplayNameRole).toString(), coder7B);

    const QString selectedBefore = manager->selectedRepo();
    QSignalSpy errorChanged(models.get(), &ModelsSettingsModel::choiceErrorChanged);
    // The menu entry and the mark are separate ways to choose, and both must refuse alike. The
    // std::function wrapper gives the two lambdas one type, which the braced list needs.
    for (const auto& choose : {std::function<void()>([&] { models->useModel(refused); }),
                               std::function<void()>([&] { models->tapSelectionMark(refused); })}) {
        choose();
        EXPECT_TRUE(models->choiceError().contains("can\u2019t run on this computer yet")) << models->choiceError().toStdString();
        EXPECT_EQ(models->choiceErrorRepo(), refused);
        EXPECT_EQ(manager->selectedRepo(), selectedBefore);
        EXPECT_EQ(state->activeModelID(), runs);
    }
    // The second refusal sets the same text for the same repo, so the signal is emitted for the
    // first one only.
    EXPECT_EQ(errorChanged.size(), 1);

    // The toolbar's path refuses it too, with a notice.
    state->selectModel(refused);
    EXPECT_EQ(state->activeModelID(), runs);
    // A choice made outside the tab reports through the application's notice, not through the
    // tab's choiceError.
    EXPECT_TRUE(state->notice().contains(unsupported->info.displayName)) << state->notice().toStdString();

    // A choice that succeeds removes the error left by the refused one, even though this model was
    // already active.
    models->useModel(runs);
    EXPECT_TRUE(models->choiceError().isEmpty());
    EXPECT_EQ(manager->selectedRepo(), runs);
    EXPECT_EQ(state->activeModelID(), runs);
}

} // namespace
} // namespace qmtest
