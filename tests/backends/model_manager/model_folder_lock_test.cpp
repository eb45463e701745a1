#include "backends/embedded/model_folder_lock.h"
#include "backends/embedded/staged_folder.h"
#include "support/temp_dir.h"

#include <QDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// A model folder with its next version staged beside it.
struct TwoVersions {
    qmtest::TempDir root;
    QString folder = root.filePath("models/ns/name");

    TwoVersions()
    {
        root.write("models/ns/name/config.json", "old config");
        root.write("models/ns/name/tokenizer.json", "old tokenizer");
    }
    void stage(StagedFolder& staged) const
    {
        root.write(QDir(root.path()).relativeFilePath(staged.path()) + "/config.json", "new config");
        root.write(QDir(root.path()).relativeFilePath(staged.path()) + "/tokenizer.json", "new tokenizer");
    }
    QByteArray read(const char* name) const { return qmtest::TempDir::read(folder + "/" + name); }
};

// A load reads the config and then the tokenizer; a re-download's swap in between would give it
// one file of each version. The swap waits until the load lets the folder go.
TEST(ModelFolderLockTest, ASwapWaitsForALoadSoItReadsOneVersion)
{
    for (const FolderSwap how : {FolderSwap::exchange, FolderSwap::twoRenames}) {
        SCOPED_TRACE(int(how));
        TwoVersions model;
        StagedFolder staged(model.folder);
        model.stage(staged);

        std::optional<ModelFolderLock> reading(std::in_place, model.folder, ModelFolderLock::Use::reading);
        ASSERT_TRUE(reading->isHeld());
        const QByteArray config = model.read("config.json");
        auto swap = std::async(std::launch::async, [&] { staged.commit(how); });
        const bool swappedMeanwhile = swap.wait_for(300ms) == std::future_status::ready;
        const QByteArray tokenizer = model.read("tokenizer.json");
        reading.reset();
        swap.get();

        EXPECT_FALSE(swappedMeanwhile);
        EXPECT_EQ(config, "old config");
        EXPECT_EQ(tokenizer, "old tokenizer");
        EXPECT_EQ(model.read("config.json"), "new config") << "the swap went ahead once the load was done";
    }
}

// A load that starts while a swap holds the folder waits, then reads the folder now in place.
TEST(ModelFolderLockTest, ALoadWaitingForASwapReadsTheNewFolder)
{
    TwoVersions model;
    const QString aside = model.root.filePath("models/ns/aside");
    std::optional<ModelFolderLock> swapping(std::in_place, model.folder, ModelFolderLock::Use::swapping);
    auto load = std::async(std::launch::async, [&] {
        const ModelFolderLock reading(model.folder, ModelFolderLock::Use::reading);
        return std::make_pair(reading.isHeld(), model.read("config.json") + " / " + model.read("tokenizer.json"));
    });
    EXPECT_NE(load.wait_for(200ms), std::future_status::ready);
    ASSERT_TRUE(QDir().rename(model.folder, aside));
    model.root.write("models/ns/name/config.json", "new config");
    model.root.write("models/ns/name/tokenizer.json", "new tokenizer");
    swapping.reset();
    const auto [held, read] = load.get();
    EXPECT_TRUE(held);
    EXPECT_EQ(read, "new config / new tokenizer");
}

// A swap waiting for a load ends when the download is stopped, leaving the old folder in place.
TEST(ModelFolderLockTest, AStopEndsASwapWaitingForALoad)
{
    TwoVersions model;
    StagedFolder staged(model.folder);
    model.stage(staged);
    const ModelFolderLock reading(model.folder, ModelFolderLock::Use::reading);
    const CancellationToken cancel;
    auto swap = std::async(std::launch::async, [&] { staged.commit(FolderSwap::exchange, cancel); });
    EXPECT_NE(swap.wait_for(100ms), std::future_status::ready);
    cancel.cancel();
    EXPECT_THROW(swap.get(), CancelledError);
    EXPECT_EQ(model.read("config.json"), "old config");
}

TEST(ModelFolderLockTest, APathThatIsNoFolderIsNotLocked)
{
    qmtest::TempDir root;
    root.write("file", "x");
    EXPECT_FALSE(ModelFolderLock(root.filePath("missing"), ModelFolderLock::Use::reading).isHeld());
    EXPECT_FALSE(ModelFolderLock(root.filePath("file"), ModelFolderLock::Use::swapping).isHeld());
}

} // namespace
} // namespace qm::test
