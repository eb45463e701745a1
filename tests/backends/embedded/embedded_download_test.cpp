#include "backends/embedded/embedded_test_support.h"
#include "backends/embedded/manager_model_store.h"
#include "backends/model_manager/hub_fixture.h"
#include "platform/gui_executor.h"

#include <QDirIterator>
#include <QElapsedTimer>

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

class EmbeddedDownloadTest : public ModelManagerFixture {};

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
