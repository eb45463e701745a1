#include "backends/embedded/embedded_test_support.h"
#include "backends/embedded/manager_model_store.h"
#include "backends/model_manager/hub_fixture.h"
#include "platform/gui_executor.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

namespace qm::test {
namespace {

// Reads a stream on the GUI thread without blocking it, so the backend's hops to the manager run.
Collected collectWhilePumping(ChunkStream& stream)
{
    Collected collected;
    QElapsedTimer clock;
    clock.start();
    try {
        for (;;) {
            std::optional<StreamChunk> chunk;
            const auto state = stream.poll(chunk);
            if (state == Channel<StreamChunk>::Poll::ended)
                break;
            if (state == Channel<StreamChunk>::Poll::value) {
                collected.chunks << describe(*chunk);
            } else if (clock.elapsed() > 20000) {
                ADD_FAILURE() << "the stream did not end";
                break;
            } else {
                QTest::qWait(1);
            }
        }
    } catch (...) {
        collected.error = std::current_exception();
    }
    return collected;
}

class EmbeddedDownloadTest : public ModelManagerFixture {
protected:
    // Copies the generated chat model into a catalog model's folder.
    void plantTinyChat(const QString& repository) const
    {
        QDirIterator it(tinyChatFolder(), QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            plant(repository, QFileInfo(path).fileName(), qmtest::TempDir::read(path));
        }
    }
};

// Whether someone (a load) holds the folder's lock, so it cannot be taken exclusively.
bool folderIsLocked(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

// Waits until a load holds the folder. The load needs this thread twice: for the folder before it
// locks it, and to record the loaded model before it lets go. Events are served one pass at a time
// (a hop posted during a pass waits for the next), and the lock is looked for between passes, so a
// quick load cannot lock, record and let go within one wait unseen.
bool waitForLoadToHold(const QString& folder)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        QCoreApplication::processEvents();
        QElapsedTimer spin;
        spin.start();
        while (spin.elapsed() < 200) {
            if (folderIsLocked(folder))
                return true;
            QThread::msleep(1);
        }
    }
    return false;
}

TEST_F(EmbeddedDownloadTest, ADownloadedModelLoadsThroughTheManagerAndStreamsAReply)
{
    QList<HubFile> files;
    QDirIterator it(tinyChatFolder(), QDir::Files);
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        files.append({it.fileName(), file.readAll(), files.size() % 2 == 0});
    }
    m_hub.serveModel(reasoningRepo, files);

    auto manager = makeManager();
    const auto model = CodingModel::find(reasoningRepo);
    ASSERT_TRUE(model);
    ASSERT_TRUE(finishes(manager->download(*model)));
    ASSERT_TRUE(manager->isDownloaded(reasoningRepo));

    EmbeddedBackendOptions options;
    MLXGenerationGate gate;
    options.gate = &gate;
    options.pool = std::make_shared<engine::ThreadPool>(2);
    options.replyScript = replyWriting(reasoningReply);
    EmbeddedMLXBackend backend(std::make_shared<ManagerModelStore>(*manager, std::make_shared<GuiExecutor>()), options);

    QStringList listed;
    for (const ModelInfo& info : backend.listModels().result())
        listed << info.huggingFaceRepo;
    EXPECT_EQ(listed, QStringList{reasoningRepo});

    ChunkStream stream = backend.stream(readRequest(), {readFileTool()}, configFor(reasoningRepo));
    const Collected collected = collectWhilePumping(stream);
    ASSERT_FALSE(collected.error);
    const Digest got = digest(collected.chunks);
    EXPECT_EQ(got.chunks, reasoningReplyChunks(promptCost(readRequest()), got.progress));
    EXPECT_EQ(manager->loadedModelRepo(), reasoningRepo);
}

// Deleting a model while a load reads its folder would fail the load halfway, or let it finish
// and keep the deleted model in memory as the loaded one. The deletion is refused at once (the
// load needs this thread to finish), and works once the load is done.
TEST_F(EmbeddedDownloadTest, AModelBeingLoadedIsNotDeletedUntilTheLoadIsDone)
{
    auto manager = makeManager();
    plantTinyChat(plainRepo);
    const auto model = CodingModel::find(plainRepo);
    ASSERT_TRUE(model);
    EmbeddedBackendOptions options;
    MLXGenerationGate gate;
    options.gate = &gate;
    options.pool = std::make_shared<engine::ThreadPool>(2);
    options.replyScript = replyWriting("Hi.");
    EmbeddedMLXBackend backend(std::make_shared<ManagerModelStore>(*manager, std::make_shared<GuiExecutor>()), options);

    ChunkStream stream = backend.stream(readRequest(), {}, configFor(plainRepo));
    // The load holds the folder until this thread has recorded it as the loaded model.
    ASSERT_TRUE(waitForLoadToHold(modelFolder(plainRepo)));
    const std::optional<QString> refused = manager->deleteModel(*model);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, model->info.displayName + " is being loaded into memory. Delete it once loading has finished.");
    EXPECT_TRUE(manager->isDownloaded(plainRepo));

    const Collected collected = collectWhilePumping(stream);
    EXPECT_FALSE(collected.error);
    EXPECT_EQ(manager->loadedModelRepo(), plainRepo);
    EXPECT_TRUE(QFileInfo::exists(modelFolder(plainRepo) + "/config.json")) << "the load read a whole folder";

    EXPECT_EQ(manager->deleteModel(*model), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(modelFolder(plainRepo)));
    EXPECT_TRUE(manager->loadedModelRepo().isEmpty());
    EXPECT_EQ(manager->downloadState(plainRepo), DownloadState::notDownloaded());
}

QString errorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("(not a std::exception)");
    }
}

// A model folder damaged after its download: the manager's state follows the files, and a run on
// the model ends with an error that names the damaged file, without hanging or crashing.
TEST_F(EmbeddedDownloadTest, ADamagedModelFolderGivesAClearStateAndLoadError)
{
    const auto truncate = [](const QString& file) {
        QFile weights(file);
        ASSERT_TRUE(weights.resize(weights.size() / 2));
    };
    const struct {
        const char* name;
        std::function<void(const QString& folder)> damage;
        DownloadState state;
        QString reason; // part of the run's error
    } cases[] = {
        {"a weight file cut short", [&](const QString& folder) { truncate(folder + "/model.safetensors"); },
         DownloadState::downloaded(), "model.safetensors"},
        {"a shard missing",
         [](const QString& folder) {
             QFile index(folder + "/model.safetensors.index.json");
             ASSERT_TRUE(index.open(QIODevice::WriteOnly));
             index.write(R"({"weight_map": {"lm_head.weight": "model-00002-of-00002.safetensors"}})");
         },
         DownloadState::notDownloaded(), "model-00002-of-00002.safetensors"},
        {"config.json replaced by a folder",
         [](const QString& folder) {
             ASSERT_TRUE(QFile::remove(folder + "/config.json"));
             ASSERT_TRUE(QDir(folder).mkdir("config.json"));
         },
         DownloadState::downloaded(), "config.json"},
        {"a FIFO in place of the weight file",
         [](const QString& folder) {
             ASSERT_TRUE(QFile::remove(folder + "/model.safetensors"));
             ASSERT_EQ(::mkfifo(QFile::encodeName(folder + "/model.safetensors").constData(), 0600), 0);
         },
         DownloadState::notDownloaded(), "model.safetensors"},
        {"tokenizer.json of 0 bytes",
         [](const QString& folder) {
             QFile tokenizer(folder + "/tokenizer.json");
             ASSERT_TRUE(tokenizer.resize(0));
         },
         DownloadState::downloaded(), "tokenizer.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempDir root;
        EmbeddedModelManager manager({root.filePath("Models"), m_hub.baseUrl(), root.filePath("settings.json")});
        const QString folder = manager.snapshotURL(plainRepo);
        QDirIterator it(tinyChatFolder(), QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            root.write("Models/models/" + plainRepo + "/" + QFileInfo(path).fileName(), qmtest::TempDir::read(path));
        }
        c.damage(folder);
        manager.refreshStates();
        EXPECT_EQ(manager.downloadState(plainRepo), c.state);

        EmbeddedBackendOptions options;
        MLXGenerationGate gate;
        options.gate = &gate;
        options.pool = std::make_shared<engine::ThreadPool>(2);
        options.replyScript = replyWriting("Hi.");
        EmbeddedMLXBackend backend(std::make_shared<ManagerModelStore>(manager, std::make_shared<GuiExecutor>()), options);
        ChunkStream stream = backend.stream(readRequest(), {}, configFor(plainRepo));
        const Collected collected = collectWhilePumping(stream);
        ASSERT_TRUE(collected.error);
        const QString error = errorText(collected.error);
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
        EXPECT_TRUE(manager.loadedModelRepo().isEmpty());
    }
}

TEST_F(EmbeddedDownloadTest, DestroyingTheBackendOnTheGuiThreadNeverWaitsForAHopToIt)
{
    auto manager = makeManager();
    plant(plainRepo, QStringLiteral("model.safetensors"));
    ChunkStream stream;
    {
        EmbeddedMLXBackend backend(std::make_shared<ManagerModelStore>(*manager, std::make_shared<GuiExecutor>()));
        stream = backend.stream(readRequest(), {}, configFor(plainRepo));
        // The worker asks the GUI thread for the folder; this thread does not serve it.
    }
    const Collected collected = collect(stream);
    EXPECT_TRUE(collected.error);
    EXPECT_TRUE(manager->loadedModelRepo().isEmpty());
}

} // namespace
} // namespace qm::test
