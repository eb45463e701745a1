/*
 * Checks how a folder on disk is judged to hold usable weights, and how the manager turns that
 * into download states, a byte total, deletion and a selected model. The plain tests build folders
 * by hand and ask ModelFolder::holdsWeights directly. The fixture tests plant files under the
 * models folder, mostly before building a manager, since its first states come from what it finds
 * there. Signal spies are attached after construction, so they count just the later changes.
 */
#include "backends/embedded/model_folder.h"
#include "backends/model_manager/hub_fixture.h"
#include "model/app_settings.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {
namespace {

// Three weights spread over two shards: "a.weight" and "c.weight" share the first, so a complete
// set means two distinct files, not one per entry.
const QByteArray kTwoShardIndex =
    R"({"metadata": {"total_size": 2}, "weight_map": {"a.weight": "model-00001-of-00002.safetensors",
       "b.weight": "model-00002-of-00002.safetensors", "c.weight": "model-00001-of-00002.safetensors"}})";

TEST(ModelFolderTest, WeightsArePresentOnlyWhenAWeightFileLiesDirectlyInTheFolderAndTheIndexIsComplete)
{
    // Where an index exists it decides together with the weight files: a damaged index, or one
    // naming a file that is missing or not directly in the folder, gives false even though
    // model.safetensors is there. An empty weight map names nothing that could be missing, so the
    // weight file beside it is enough.
    const struct {
        const char* name;
        // Paths are relative to the model folder. A slash creates a subfolder, which is how
        // "model.safetensors/inner.json" yields a directory that carries a weight file's name.
        QList<std::pair<QString, QByteArray>> files;
        bool present;
    } cases[] = {
        {"empty folder", {}, false},
        {"config and tokenizer only", {{"config.json", "{}"}, {"tokenizer.json", "{}"}}, false},
        {"one weight file", {{"config.json", "{}"}, {"model.safetensors", "w"}}, true},
        {"an empty weight file", {{"weights.safetensors", ""}}, true},
        {"weights only in a subfolder", {{"sub/model.safetensors", "w"}}, false},
        {"a half-fetched weight file", {{"model.safetensors.part", "w"}}, false},
        {"a folder named like weights", {{"model.safetensors/inner.json", "{}"}}, false},
        {"complete shard set", {{"model.safetensors.index.json", kTwoShardIndex},
                                {"model-00001-of-00002.safetensors", "w"},
                                {"model-00002-of-00002.safetensors", "w"}}, true},
        {"a shard missing", {{"model.safetensors.index.json", kTwoShardIndex},
                             {"model-00001-of-00002.safetensors", "w"}}, false},
        {"a shard still partial", {{"model.safetensors.index.json", kTwoShardIndex},
                                   {"model-00001-of-00002.safetensors", "w"},
                                   {"model-00002-of-00002.safetensors.part", "w"}}, false},
        {"damaged index", {{"model.safetensors.index.json", "{\"weight_map\": "}, {"model.safetensors", "w"}}, false},
        {"index without weight map", {{"model.safetensors.index.json", "{}"}, {"model.safetensors", "w"}}, false},
        {"index naming a file outside", {{"model.safetensors.index.json", R"({"weight_map": {"a": "../x.safetensors"}})"},
                                         {"model.safetensors", "w"}}, false},
        {"index naming a shard in a subfolder", {{"model.safetensors.index.json", R"({"weight_map": {"a": "sub/x.safetensors"}})"},
                                                 {"sub/x.safetensors", "w"}, {"model.safetensors", "w"}}, false},
        {"index naming a shard with a backslash", {{"model.safetensors.index.json", R"({"weight_map": {"a": "sub\\x.safetensors"}})"},
                                                   {"sub\\x.safetensors", "w"}, {"model.safetensors", "w"}}, false},
        {"index naming the folder itself", {{"model.safetensors.index.json", R"({"weight_map": {"a": "."}})"},
                                            {"model.safetensors", "w"}}, false},
        {"index with an empty weight map", {{"model.safetensors.index.json", R"({"weight_map": {}})"},
                                            {"model.safetensors", "w"}}, true},
    };
    for (const auto& c : cases) {
        qmtest::TempDir dir;
        // Made explicitly because the "empty folder" case writes no file; without this it would
        // test a missing folder instead.
        QDir().mkpath(dir.filePath("m"));
        for (const auto& [path, bytes] : c.files)
            dir.write("m/" + path, bytes);
        EXPECT_EQ(ModelFolder::holdsWeights(dir.filePath("m")), c.present) << c.name;
    }
    // Paths that are no folder at all: one that doesn't exist, a plain file with a weight file's
    // extension, and an empty path.
    qmtest::TempDir dir;
    EXPECT_FALSE(ModelFolder::holdsWeights(dir.filePath("missing")));
    EXPECT_FALSE(ModelFolder::holdsWeights(dir.write("file.safetensors", "w"))) << "a file, not a folder";
    EXPECT_FALSE(ModelFolder::holdsWeights(QString()));
}

// Opening a FIFO for reading waits until a writer appears, so a check that simply opened the index
// would hang. The folder also holds a proper weight file, so the expected false can come only from
// the index.
TEST(ModelFolderTest, AnIndexThatIsNotARegularFileNeverBlocksAndDoesNotCount)
{
    qmtest::TempDir dir;
    dir.write("m/model.safetensors", "w");
    const QByteArray index = QFile::encodeName(dir.filePath("m/model.safetensors.index.json"));
    ASSERT_EQ(::mkfifo(index.constData(), 0600), 0);

    // Runs on its own thread so the test can give up waiting after three seconds and report a
    // failure instead of hanging with it.
    auto present = std::async(std::launch::async, [&] { return ModelFolder::holdsWeights(dir.filePath("m")); });
    const bool returned = present.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // Needed before get() below, which waits without a limit for the reader to end. O_NONBLOCK
    // keeps this open from waiting in turn if no reader has the FIFO open.
    if (!returned) {
        // Let the blocked reader go: a writer that opens and closes gives it an empty file.
        const int writer = ::open(index.constData(), O_WRONLY | O_NONBLOCK);
        ::close(writer);
    }
    EXPECT_TRUE(returned) << "reading the FIFO blocked";
    EXPECT_FALSE(present.get());
}

using ModelManagerStateTest = ModelManagerFixture;

TEST_F(ModelManagerStateTest, StatesAndDiskUseFollowTheFolders)
{
    const QList<CodingModel>& catalog = CodingModel::catalog();
    // Entries 6 and 8 get a weight file; entry 0 gets only a config, so its folder exists but must
    // still count as not downloaded.
    plant(catalog[6].id(), "model.safetensors");
    plant(catalog[8].id(), "model.safetensors");
    plant(catalog[0].id(), "config.json");
    auto manager = makeManager();

    EXPECT_EQ(manager->downloadStates().size(), catalog.size());
    for (int i = 0; i < catalog.size(); ++i) {
        const bool present = i == 6 || i == 8;
        EXPECT_EQ(manager->downloadState(catalog[i].id()),
                  present ? DownloadState::downloaded() : DownloadState::notDownloaded())
            << i;
    }
    // The total adds up the sizes the catalog states, not the few bytes planted on disk.
    EXPECT_EQ(manager->totalDownloadedBytes(),
              catalog[6].info.downloadSizeBytes + catalog[8].info.downloadSizeBytes);

    QSignalSpy states(manager.get(), &EmbeddedModelManager::downloadStatesChanged);
    QSignalSpy total(manager.get(), &EmbeddedModelManager::totalDownloadedBytesChanged);
    manager->refreshStates();
    EXPECT_EQ(states.count(), 0) << "nothing changed on disk";
    EXPECT_EQ(total.count(), 0);

    // The total is expected to include the new model before refreshStates runs, so it can't depend
    // on a refresh. The signals are checked after the refresh: one for the states and one for the
    // total.
    plant(catalog[0].id(), "model.safetensors");
    EXPECT_EQ(manager->totalDownloadedBytes(), catalog[0].info.downloadSizeBytes + catalog[6].info.downloadSizeBytes +
                                                   catalog[8].info.downloadSizeBytes);
    manager->refreshStates();
    EXPECT_EQ(manager->downloadState(catalog[0].id()), DownloadState::downloaded());
    EXPECT_EQ(states.count(), 1);
    EXPECT_EQ(total.count(), 1);
}

TEST_F(ModelManagerStateTest, AFolderOutsideTheModelsFolderIsNeverUsed)
{
    auto manager = makeManager();
    EXPECT_EQ(manager->snapshotURL("a/b"), modelFolder("a/b"));
    EXPECT_FALSE(QFileInfo::exists(modelFolder("a/b"))) << "asking for the folder creates nothing";
    EXPECT_EQ(manager->downloadState("not/in-catalog"), DownloadState::notDownloaded());
    EXPECT_TRUE(QFileInfo(config().modelsRoot).isDir()) << "the models folder is made at start";

    // With no models folder configured, a repo has no path and the total is zero, rather than
    // something resolved against the working directory.
    EmbeddedModelManager::Config noFolder = config();
    noFolder.modelsRoot.clear();
    EmbeddedModelManager withoutFolder(noFolder);
    EXPECT_EQ(withoutFolder.snapshotURL("a/b"), QString());
    EXPECT_EQ(withoutFolder.totalDownloadedBytes(), 0);
}

TEST_F(ModelManagerStateTest, DeletingRemovesTheFolderAndForgetsItOnlyAsTheLoadedModel)
{
    const CodingModel loaded = CodingModel::catalog()[8];
    const CodingModel other = CodingModel::catalog()[6];
    plant(loaded.id(), "model.safetensors");
    // A nested file as well, so that deleting has to remove the whole tree and not just the
    // top-level files.
    plant(other.id(), "sub/model.safetensors");
    plant(other.id(), "model.safetensors");
    auto manager = makeManager();
    manager->setLoadedModelRepo(loaded.id());
    manager->setSelectedRepo(other.id());

    // Attached after setLoadedModelRepo, so that call isn't counted. Deleting the other model must
    // leave the count at 0, and deleting the loaded one raises it to 1.
    QSignalSpy loadedChanged(manager.get(), &EmbeddedModelManager::loadedModelRepoChanged);
    manager->deleteModel(other);
    EXPECT_FALSE(QFileInfo::exists(modelFolder(other.id())));
    EXPECT_EQ(manager->downloadState(other.id()), DownloadState::notDownloaded());
    EXPECT_EQ(manager->loadedModelRepo(), loaded.id());
    EXPECT_EQ(manager->selectedRepo(), other.id()) << "the selection is left alone";
    EXPECT_EQ(loadedChanged.count(), 0);

    manager->deleteModel(other); // a missing folder is no error
    manager->deleteModel(loaded);
    EXPECT_EQ(manager->loadedModelRepo(), QString());
    EXPECT_EQ(loadedChanged.count(), 1);
    EXPECT_EQ(manager->totalDownloadedBytes(), 0);
    EXPECT_TRUE(QFileInfo(config().modelsRoot).isDir());
}

// A model folder that is a link to a folder elsewhere (another disk, say): deleting the model
// removes the link and never what lies at its end.
TEST_F(ModelManagerStateTest, DeletingALinkedModelFolderRemovesOnlyTheLink)
{
    const CodingModel model = CodingModel::catalog()[6];
    const QString elsewhere = m_dir.write("other disk/kept/model.safetensors", "weights");
    m_dir.write("other disk/kept/config.json", "config");
    // Only the parent is made: creating a link needs an existing parent folder and a free name at
    // the model folder's own place.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(modelFolder(model.id())).path()));
    ASSERT_TRUE(QFile::link(QFileInfo(elsewhere).path(), modelFolder(model.id())));
    auto manager = makeManager();
    // Shows that the link is followed when looking for weights; otherwise the deletion below would
    // start from a model that was never seen as present.
    ASSERT_EQ(manager->downloadState(model.id()), DownloadState::downloaded());

    manager->deleteModel(model);
    // Both checks are needed: exists() follows links, so it would also be false for a link left
    // dangling, while isSymLink() looks at the link itself.
    EXPECT_FALSE(QFileInfo(modelFolder(model.id())).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(modelFolder(model.id())));
    EXPECT_EQ(manager->downloadState(model.id()), DownloadState::notDownloaded());
    EXPECT_EQ(filesUnder(m_dir.filePath("other disk/kept")), (QStringList{"config.json", "model.safetensors"}));
}

TEST_F(ModelManagerStateTest, SelectionComesFromTheSettingsFile)
{
    AppSettings chosen;
    chosen.embeddedModelRepo = "someone/not-in-the-catalog";
    AppSettings emptyChoice;
    emptyChoice.embeddedModelRepo = "";
    const QString recommended = "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit";
    const struct {
        const char* name;
        // nullopt means that no settings file is written, which differs from a file without a
        // usable choice. Both fall back to the recommended model.
        std::optional<QByteArray> file;
        QString expected;
    } cases[] = {
        {"no file", std::nullopt, recommended},
        {"a chosen model, even outside the catalog", chosen.toFileJson(), "someone/not-in-the-catalog"},
        {"no model chosen", AppSettings().toFileJson(), recommended},
        {"an empty choice", emptyChoice.toFileJson(), recommended},
        {"damaged file", QByteArray("{\"embeddedModelRepo\": \"x/y\""), recommended},
        {"a required member missing", QByteArray(R"({"embeddedModelRepo": "x/y"})"), recommended},
    };
    // Each case reads through the static function, without a manager; the part after the loop
    // checks that a manager starts from the same file.
    for (const auto& c : cases) {
        qmtest::TempDir dir;
        if (c.file)
            dir.write("settings.json", *c.file);
        EXPECT_EQ(EmbeddedModelManager::selectedRepoFromSettings(dir.filePath("settings.json")), c.expected) << c.name;
    }

    m_dir.write("settings.json", chosen.toFileJson());
    auto manager = makeManager();
    EXPECT_EQ(manager->selectedRepo(), "someone/not-in-the-catalog");
    QSignalSpy selected(manager.get(), &EmbeddedModelManager::selectedRepoChanged);
    // Setting the value already held emits nothing; only the real change below does.
    manager->setSelectedRepo("someone/not-in-the-catalog");
    EXPECT_EQ(selected.count(), 0);
    manager->setSelectedRepo(recommended);
    EXPECT_EQ(selected.count(), 1);
    // Compares sizes only, which suffices here: the recommended id has 47 characters against 26
    // for the chosen one, so saving it in place would lengthen the file.
    EXPECT_EQ(QFile(m_dir.filePath("settings.json")).size(), chosen.toFileJson().size()) << "the file is only read";
}

TEST(DownloadStateTest, EqualityComparesTheCaseAndItsPayload)
{
    EXPECT_EQ(DownloadState::downloading(0.5), DownloadState::downloading(0.5));
    EXPECT_NE(DownloadState::downloading(0.5), DownloadState::downloading(0.25));
    EXPECT_EQ(DownloadState::failed("x"), DownloadState::failed("x"));
    EXPECT_NE(DownloadState::failed("x"), DownloadState::failed("y"));
    EXPECT_NE(DownloadState::downloaded(), DownloadState::notDownloaded());
    // Progress 0 is still a running download, so the kinds must be compared and not just the
    // numbers.
    EXPECT_NE(DownloadState::downloading(0), DownloadState::notDownloaded());
}

} // namespace
} // namespace qm::test
