#include "backends/embedded/download_lock.h"
#include "backends/embedded/staged_folder.h"
#include "backends/model_manager/hub_fixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace qm::test {
namespace {

// Large enough that part of it reaches the disk while the server pauses.
constexpr qsizetype kShardBytes = 256 * 1024;

QByteArray bytesOf(char fill, qsizetype size)
{
    return QByteArray(size, fill);
}

// A model folder already downloaded, then downloaded again: it ends either wholly as it was or
// wholly as the hub now lists it, never as a mix of both.
class ModelRedownloadTest : public ModelManagerFixture {
protected:
    void SetUp() override
    {
        for (const auto& [name, bytes] : m_oldFiles)
            plant(m_repo, name, bytes);
    }

    // Every file of the model folder with its contents.
    std::map<QString, QByteArray> folderContents() const
    {
        std::map<QString, QByteArray> contents;
        for (const QString& name : filesUnder(modelFolder(m_repo)))
            contents[name] = qmtest::TempDir::read(modelFolder(m_repo) + "/" + name);
        return contents;
    }

    QStringList besideTheFolder() const
    {
        return QDir(QFileInfo(modelFolder(m_repo)).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    const CodingModel m_model = CodingModel::catalog()[8];
    const QString m_repo = m_model.id();
    const QString m_name = m_repo.section('/', 1);
    const std::map<QString, QByteArray> m_oldFiles = {{"config.json", "old config"},
                                                      {"model.safetensors", bytesOf('o', 700)},
                                                      {"tokenizer.json", "old tokenizer"}};
    const QList<HubFile> m_newFiles = {{"config.json", "new config"},
                                       {"model-00001-of-00002.safetensors", bytesOf('a', 3000)},
                                       {"model-00002-of-00002.safetensors", bytesOf('b', kShardBytes)},
                                       {"model.safetensors.index.json",
                                        R"({"weight_map": {"x": "model-00001-of-00002.safetensors",
                                                           "y": "model-00002-of-00002.safetensors"}})"}};
};

TEST_F(ModelRedownloadTest, AFailedOrStoppedRedownloadLeavesTheOldFolderWhole)
{
    struct Case {
        const char* name;
        Reply secondShard;   // how the hub answers for the last file fetched
        bool stopMidTransfer; // the download is stopped (as at quit) instead
    };
    const QByteArray head =
        "HTTP/1.1 200 Scripted\r\nContent-Length: " + QByteArray::number(kShardBytes) + "\r\nConnection: close\r\n\r\n";
    const qsizetype half = kShardBytes / 2;
    const Case cases[] = {
        {"connection lost", Reply().send(head + bytesOf('b', half)).close(), false},
        {"checksum differs", Reply().send(head + bytesOf('c', kShardBytes)).close(), false},
        {"error status", Reply::status(500, "busy"), false},
        {"stopped", Reply().send(head + bytesOf('b', half)).pause(5000).send(bytesOf('b', half)).close(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_hub.serveModel(m_repo, m_newFiles);
        m_hub.route(TestHub::filePath(m_repo, "model-00002-of-00002.safetensors"), c.secondShard);
        auto manager = makeManager();
        const QFuture<void> future = manager->download(m_model);
        if (c.stopMidTransfer) {
            const QString part = StagedFolder::stagingPath(modelFolder(m_repo)) + "/model-00002-of-00002.safetensors.part";
            ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part).size() > 0; }, 10000));
            EXPECT_EQ(folderContents(), m_oldFiles) << "nothing new shows while the download runs";
            manager->stopDownloads();
        }
        ASSERT_TRUE(finishes(future));
        // A stopped download's state follows the folder, which still holds the old model.
        EXPECT_EQ(manager->downloadState(m_repo).kind,
                  c.stopMidTransfer ? DownloadState::Kind::downloaded : DownloadState::Kind::failed);
        EXPECT_EQ(folderContents(), m_oldFiles);
        EXPECT_EQ(besideTheFolder(), QStringList{m_name}) << "no staging folder or lock is left";
        manager->refreshStates();
        EXPECT_EQ(manager->downloadState(m_repo), DownloadState::downloaded()) << "the old model is still usable";
    }
}

TEST_F(ModelRedownloadTest, ASuccessfulRedownloadReplacesTheFolderWhole)
{
    m_hub.serveModel(m_repo, m_newFiles);
    auto manager = makeManager();
    ASSERT_TRUE(finishes(manager->download(m_model)));
    ASSERT_EQ(manager->downloadState(m_repo), DownloadState::downloaded()) << describe(manager->downloadState(m_repo)).toStdString();
    std::map<QString, QByteArray> expected;
    for (const HubFile& file : m_newFiles)
        expected[file.path] = file.bytes;
    EXPECT_EQ(folderContents(), expected) << "files the hub no longer lists go with the old folder";
    EXPECT_EQ(besideTheFolder(), QStringList{m_name});
}

TEST_F(ModelRedownloadTest, AModelFolderThatIsALinkStaysALink)
{
    const QString elsewhere = m_dir.filePath("other disk/" + m_name);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(elsewhere).path()));
    ASSERT_TRUE(QDir().rename(modelFolder(m_repo), elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, modelFolder(m_repo)));
    m_hub.serveModel(m_repo, m_newFiles);
    auto manager = makeManager();
    ASSERT_TRUE(finishes(manager->download(m_model)));
    ASSERT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
    EXPECT_TRUE(QFileInfo(modelFolder(m_repo)).isSymLink());
    EXPECT_EQ(qmtest::TempDir::read(elsewhere + "/config.json"), "new config");
    EXPECT_EQ(QDir(m_dir.filePath("other disk")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{m_name});
}

// A process killed in the middle of a re-download leaves the old folder whole; the next start
// clears the staging folder and the lock file the killed process left.
TEST_F(ModelRedownloadTest, AProcessKilledMidDownloadLeavesTheOldFolderAndTheNextStartClearsUp)
{
    if (qEnvironmentVariableIsSet("QM_TEST_CHILD_MODELS")) {
        // The test runs itself as the process to kill: it downloads until then.
        const QString models = qEnvironmentVariable("QM_TEST_CHILD_MODELS");
        EmbeddedModelManager manager({models, QUrl(qEnvironmentVariable("QM_TEST_CHILD_HUB")), models + "/settings.json"});
        const QFuture<void> download = manager.download(m_model);
        QTest::qWaitFor([&] { return download.isFinished(); }, 60000);
        ADD_FAILURE() << "the download ended: " << describe(manager.downloadState(m_repo)).toStdString();
        return;
    }
    m_hub.serveModel(m_repo, m_newFiles);
    const QByteArray shard = bytesOf('b', kShardBytes);
    m_hub.route(TestHub::filePath(m_repo, "model-00002-of-00002.safetensors"),
                Reply()
                    .send("HTTP/1.1 200 Scripted\r\nContent-Length: " + QByteArray::number(kShardBytes) + "\r\n\r\n" +
                          shard.left(kShardBytes / 2))
                    .pause(30000)
                    .send(shard.mid(kShardBytes / 2))
                    .close());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QM_TEST_CHILD_MODELS", m_dir.filePath("Models"));
    environment.insert("QM_TEST_CHILD_HUB", m_hub.baseUrl().toString());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ModelRedownloadTest.AProcessKilledMidDownloadLeavesTheOldFolderAndTheNextStartClearsUp"});
    const QString staging = StagedFolder::stagingPath(modelFolder(m_repo));
    const QString part = staging + "/model-00002-of-00002.safetensors.part";
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(part).size() > 0; }, 20000)) << "the child never got to the last shard";
    child.kill();
    ASSERT_TRUE(child.waitForFinished(10000));

    EXPECT_EQ(folderContents(), m_oldFiles);
    EXPECT_TRUE(QFileInfo::exists(staging)) << "what the killed process left";
    auto manager = makeManager();
    EXPECT_EQ(folderContents(), m_oldFiles);
    EXPECT_EQ(besideTheFolder(), QStringList{m_name}) << "neither the staging folder nor the lock file stays";
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
}

// What a run that ended inside a download (a crash, a power cut) leaves, and what the next start
// makes of it.
TEST_F(ModelRedownloadTest, LeftoversOfACrashAreClearedAtTheNextStart)
{
    const QString staging = StagedFolder::stagingPath(modelFolder(m_repo));
    m_dir.write(QDir(m_dir.path()).relativeFilePath(staging) + "/model-00001-of-00002.safetensors.part", "half");
    auto manager = makeManager();
    EXPECT_FALSE(QFileInfo::exists(staging));
    EXPECT_EQ(folderContents(), m_oldFiles);
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());

    // Between the two renames of the fallback swap: the old folder is aside, the new one staged.
    const QString retired = StagedFolder::retiredPath(modelFolder(m_repo));
    ASSERT_TRUE(QDir().rename(modelFolder(m_repo), retired));
    m_dir.write(QDir(m_dir.path()).relativeFilePath(staging) + "/config.json", "new config");
    auto restarted = makeManager();
    EXPECT_EQ(folderContents(), m_oldFiles) << "the old folder comes back";
    EXPECT_EQ(besideTheFolder(), QStringList{m_name});

    // After both renames, before the old folder was removed: the new folder stays.
    m_dir.write(QDir(m_dir.path()).relativeFilePath(retired) + "/config.json", "older config");
    auto again = makeManager();
    EXPECT_EQ(folderContents(), m_oldFiles);
    EXPECT_EQ(besideTheFolder(), QStringList{m_name});
}

// A crash between the two renames of a swap left the old folder aside: deleting the model then
// removes it too, instead of moving it back into place.
TEST_F(ModelRedownloadTest, DeletingAModelLeftAsideMidSwapRemovesItForGood)
{
    auto manager = makeManager();
    const QString retired = StagedFolder::retiredPath(modelFolder(m_repo));
    ASSERT_TRUE(QDir().rename(modelFolder(m_repo), retired));
    manager->deleteModel(m_model);
    EXPECT_FALSE(QFileInfo::exists(modelFolder(m_repo)));
    EXPECT_EQ(besideTheFolder(), QStringList());
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::notDownloaded());
}

TEST_F(ModelRedownloadTest, LeftoversOfAnotherProcessDownloadingAreLeftAlone)
{
    const QString staging = StagedFolder::stagingPath(modelFolder(m_repo));
    m_dir.write(QDir(m_dir.path()).relativeFilePath(staging) + "/config.json.part", "busy");
    QProcess holder;
    holder.start("flock", {"--no-fork", DownloadLock::lockPath(modelFolder(m_repo)), "sh", "-c", "echo locked; exec sleep 30"});
    ASSERT_TRUE(holder.waitForReadyRead(10000)) << holder.errorString().toStdString();
    {
        auto manager = makeManager();
        EXPECT_TRUE(QFileInfo::exists(staging + "/config.json.part"));
    }
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(10000));

    // The next download clears them before it fetches anything.
    m_hub.serveModel(m_repo, m_newFiles);
    auto manager = makeManager();
    EXPECT_FALSE(QFileInfo::exists(staging)) << "cleared at start once no one downloads";
    m_dir.write(QDir(m_dir.path()).relativeFilePath(staging) + "/stray.json", "stray");
    ASSERT_TRUE(finishes(manager->download(m_model)));
    EXPECT_EQ(manager->downloadState(m_repo), DownloadState::downloaded());
    EXPECT_FALSE(QFileInfo::exists(modelFolder(m_repo) + "/stray.json"));
    EXPECT_EQ(besideTheFolder(), QStringList{m_name});
}

// Both ways of swapping give the same folders; in the model folder's place there may be the old
// folder, nothing, or a stray file.
TEST(StagedFolderTest, BothSwapsPutTheNewFolderInPlaceWhole)
{
    enum class Old { folder, nothing, file };
    for (const FolderSwap how : {FolderSwap::exchange, FolderSwap::twoRenames}) {
        for (const Old old : {Old::folder, Old::nothing, Old::file}) {
            SCOPED_TRACE(std::to_string(int(how)) + " over " + std::to_string(int(old)));
            qmtest::TempDir root;
            const QString folder = root.filePath("models/ns/name");
            if (old == Old::folder) {
                root.write("models/ns/name/old.json", "old");
                root.write("models/ns/name/sub/deep.json", "old");
            } else if (old == Old::file) {
                root.write("models/ns/name", "a file");
            }
            ASSERT_TRUE(QDir().mkpath(root.filePath("models/ns")));
            {
                StagedFolder staged(folder);
                EXPECT_EQ(staged.path(), folder + ".download-staging");
                root.write("models/ns/name.download-staging/new.json", "new");
                staged.commit(how);
            }
            EXPECT_EQ(ModelManagerFixture::filesUnder(folder), QStringList{"new.json"});
            EXPECT_EQ(QDir(root.filePath("models/ns")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                      QStringList{"name"});
        }
    }
}

} // namespace
} // namespace qm::test
