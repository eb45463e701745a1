/*
 * Runs the embedded backend from request to stream end on tiny model folders registered under
 * catalog ids. Scripts pick the tokens in place of sampling, so a reply is known in advance while
 * the prompt, the model run and the parsing of the reply are real. The backends of a test share
 * the fixture's gate, pool and store, which is how the tests see that generations take turns and
 * when a model is loaded. A request goes through stream, collect and digest, which yields chunks
 * that can be compared. The warm cache tests compare a backend that has already answered with one
 * that has not, by chunks and by logits.
 */
#include "backends/embedded/embedded_test_support.h"

#include "backends/embedded/model_folder_lock.h"
#include "runtime/chat/chat_errors.h"
#include "runtime/engine/engine_error.h"
#include "runtime/engine/thread_pool.h"
#include "support/wait.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <filesystem>
#include <future>
#include <optional>
#include <tuple>

namespace qm::test {
namespace {

// Holds what the backends of one test share. The backends keep a plain pointer to the gate; they
// are locals of the test body and so are gone before these members are destroyed.
class EmbeddedBackendTest : public ::testing::Test {
protected:
    // All three ids start out on the same small text model. A test that needs other behaviour adds
    // the id again with its own folder, and that folder is then the one loaded.
    EmbeddedBackendTest()
    {
        for (const QString& repo : {plainRepo, reasoningRepo, visionRepo})
            store->add(repo, tinyChatFolder());
    }

    // Each backend starts without a loaded model, but uses the same gate as the others of the
    // test. The context length stays 0 where the limit is not under test; the tests of the limit
    // pass a small one, such as 24 or 400, so that it is reached quickly.
    std::unique_ptr<EmbeddedMLXBackend> makeBackend(std::function<chat::TokenPicker()> script = {}, int contextLength = 0)
    {
        EmbeddedBackendOptions options;
        options.gate = &gate;
        options.pool = pool;
        options.contextLength = contextLength;
        options.replyScript = std::move(script);
        return std::make_unique<EmbeddedMLXBackend>(store, std::move(options));
    }

    // Sends one request and reads its stream to the end, so the reply is over, or has failed, when
    // this returns. It blocks meanwhile: a test that has to act during a reply opens the stream
    // itself.
    Collected streamOnce(EmbeddedMLXBackend& backend, const QString& repo, const QList<AnyToolDefinition>& tools = {},
                         QList<Message> messages = {})
    {
        // An empty list stands for the default request, so an empty history cannot be sent through
        // this helper.
        if (messages.isEmpty())
            messages = readRequest();
        ChunkStream stream = backend.stream(messages, tools, configFor(repo));
        return collect(stream);
    }

    // A copy of a test model folder without some of its files.
    QString folderWithout(const QStringList& names, const QString& source = tinyChatFolder(), const std::string& tag = {})
    {
        // The folder is named after what is left out: leaving out tokenizer.json gives
        // "without-tokenizer.json". Complete copies leave nothing out and need a tag to get
        // separate folders. Calling this twice in a test with the same names and tag throws,
        // because copy_file does not replace an existing file by default.
        const std::filesystem::path folder =
            std::filesystem::path(temp.path().toStdString()) / ("without-" + names.join('-').toStdString() + tag);
        std::filesystem::create_directories(folder);
        // Looks at the top level only and copies plain files, so a source folder must not contain
        // subfolders.
        for (const auto& entry : std::filesystem::directory_iterator(source.toStdString())) {
            if (!names.contains(QString::fromStdString(entry.path().filename().string())))
                std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
        }
        return QString::fromStdString(folder.string());
    }

    // Declared first and therefore destroyed last, after the store that hands out paths inside it.
    QTemporaryDir temp;
    MLXGenerationGate gate;
    std::shared_ptr<engine::ThreadPool> pool = std::make_shared<engine::ThreadPool>(2);
    std::shared_ptr<FolderModelStore> store = std::make_shared<FolderModelStore>();
};

// The fixture adds the plain model first, yet it is listed last: the order comes from the catalog,
// not from the order of adding.
TEST_F(EmbeddedBackendTest, ListsTheDownloadedCatalogModelsInOrder)
{
    auto backend = makeBackend();
    EXPECT_EQ(backend->id(), "embedded-mlx");
    EXPECT_EQ(backend->displayName(), "On-device (CPU)");
    QStringList repos;
    for (const ModelInfo& info : backend->listModels().result())
        repos << info.huggingFaceRepo;
    EXPECT_EQ(repos, QStringList({reasoningRepo, visionRepo, plainRepo}));
    EXPECT_TRUE(backend->isAvailable().result());

    // With nothing downloaded the backend is unavailable, and asking it for its models loads none.
    auto empty = std::make_shared<FolderModelStore>();
    EmbeddedMLXBackend none(empty);
    EXPECT_TRUE(none.listModels().result().isEmpty());
    EXPECT_FALSE(none.isAvailable().result());
    EXPECT_FALSE(none.loadedRepo());
}

// The full sequence for a model with a think block and native tool calls.
TEST_F(EmbeddedBackendTest, StreamsReasoningTextAndAToolCallThenUsageAndDone)
{
    auto backend = makeBackend(replyWriting(reasoningReply));
    const Collected collected = streamOnce(*backend, reasoningRepo, {readFileTool()}, readRequest());
    ASSERT_FALSE(collected.error);
    const Digest got = digest(collected.chunks);
    // The expected chunks are built with the number of progress chunks just seen, so this
    // comparison cannot tell whether that number is plausible. The check below it does, by asking
    // for more than five.
    EXPECT_EQ(got.chunks, reasoningReplyChunks(promptCost(readRequest()), got.progress));
    EXPECT_GT(got.progress, 5);
    EXPECT_EQ(backend->loadedRepo(), reasoningRepo);
    EXPECT_EQ(store->loadedRepos(), QStringList{reasoningRepo});
}

// Here the markup of the call stays visible as text and the call is delivered as well, whereas the
// mixture-of-experts model in the next test has its markup removed from the text.
TEST_F(EmbeddedBackendTest, AVisionModelWritesItsCallsAsText)
{
    const std::string reply = "<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"b\"}}\n</tool_call>";
    auto backend = makeBackend(replyWriting(reply));
    const Digest got = digest(streamOnce(*backend, visionRepo, {readFileTool()}).chunks);
    ASSERT_EQ(got.chunks.size(), 4);
    EXPECT_EQ(got.chunks[0], "text:" + QString::fromStdString(reply));
    // The arguments come out as compact JSON, without the space after the colon that the reply
    // had.
    EXPECT_EQ(got.chunks[2], R"(tool:0|<id>|read_file|{"path":"b"})");
}

TEST_F(EmbeddedBackendTest, TheRecommendedMoeModelTurnsAnXmlToolCallIntoAToolCall)
{
    // The fixture does not register this id, so it is added here with a folder of its own
    // architecture.
    store->add(coderMoeRepo, tinyCoderMoeFolder());
    // The XML form has no JSON in it: the function name and the parameter sit in tags, with line
    // breaks around the value. The backend has to build the arguments itself, so "src/main.cpp"
    // must arrive as a JSON string without those line breaks.
    const std::string reply = "Let me read it.\n<tool_call>\n<function=read_file>\n<parameter=path>\nsrc/main.cpp\n"
                              "</parameter>\n</function>\n</tool_call>";
    auto backend = makeBackend(replyWriting(reply, tinyCoderMoeFolder()));
    const Collected collected = streamOnce(*backend, coderMoeRepo, {readFileTool()});
    ASSERT_FALSE(collected.error);
    const Digest got = digest(collected.chunks);
    ASSERT_EQ(got.chunks.size(), 4) << got.chunks.join('\n').toStdString();
    // The text keeps the line break before the tag, but nothing of the call itself.
    EXPECT_EQ(got.chunks[0], "text:Let me read it.\n");
    EXPECT_TRUE(got.chunks[1].startsWith("usage:")) << got.chunks[1].toStdString();
    EXPECT_EQ(got.chunks[2], R"(tool:0|<id>|read_file|{"path": "src/main.cpp"})");
    EXPECT_EQ(got.chunks[3], "done");
    EXPECT_EQ(backend->loadedRepo(), coderMoeRepo);
}

TEST_F(EmbeddedBackendTest, AQwen3MoeModelWithTheThinkingTemplateStreamsReasoningAndACall)
{
    // The tiny qwen3_moe model under the Qwen3 template, whose thinking is on unless the
    // template is told enable_thinking = false.
    const QString folder = folderWithout({}, tinyCoderMoeFolder(), "qwen3-thinking");
    // The template goes into the copied folder, so the shared test model stays as it is.
    // Overwriting has to be allowed, since a template copied along with the model would otherwise
    // make this throw.
    std::filesystem::copy_file(QM_SOURCE_DIR "/tests/runtime/text/data/templates/Qwen3.jinja",
                               folder.toStdString() + "/chat_template.jinja",
                               std::filesystem::copy_options::overwrite_existing);
    // Replaces the folder that the fixture registered for this id; it must happen before the first
    // request, which loads the model.
    store->add(reasoningRepo, folder);
    auto backend = makeBackend(replyWriting(reasoningReply, folder));
    const Collected collected = streamOnce(*backend, reasoningRepo, {readFileTool()});
    ASSERT_FALSE(collected.error);
    const Digest got = digest(collected.chunks);
    // The same chunks as for the model of the earlier reasoning test, so neither the architecture
    // nor this template may change what a caller sees.
    EXPECT_EQ(got.chunks, reasoningReplyChunks(promptCost(readRequest()), got.progress));
}

TEST_F(EmbeddedBackendTest, AModelThatCannotSeeSaysTheImagesWereNotRead)
{
    // The reasoning model starts in its think block; the notice is still visible text, first.
    auto backend = makeBackend(replyWriting(reasoningReply));
    QList<Message> messages = readRequest();
    // The bytes are not a real picture. That does not matter here, because the notice counts
    // attachments and this model never has to decode them.
    messages.last() = Message::make(Role::user, content::UserInput{"Read a.txt", {QByteArray("png"), QByteArray("png")}});
    const Digest got = digest(streamOnce(*backend, reasoningRepo, {readFileTool()}, messages).chunks);
    QStringList expected = reasoningReplyChunks(promptCost(messages), got.progress);
    // The notice is put in front of an otherwise unchanged reply: reasoning, text, call and usage
    // are the same as without images.
    expected.prepend("text:[The 2 attached images were not read: this model cannot see images.]\n\n");
    EXPECT_EQ(got.chunks, expected);

    // One image instead of two, on the same backend, to cover the singular wording.
    messages.last() = Message::make(Role::user, content::UserInput{"Read a.txt", {QByteArray("png")}});
    EXPECT_EQ(digest(streamOnce(*backend, reasoningRepo, {readFileTool()}, messages).chunks).chunks.first(),
              "text:[The attached image was not read: this model cannot see images.]\n\n");
}

// PNG bytes of a formula picture; each pattern gives other pixels.
QByteArray pngPicture(int pattern)
{
    // The pattern changes the red slope and shifts green by 60. At x = 1, y = 0, pattern 0 gives
    // (5, 0, 3) and pattern 1 gives (6, 60, 3), so the two pictures differ clearly while having
    // the same size.
    QImage image(48, 32, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb((x * (5 + pattern)) % 256, (y * 9 + 60 * pattern) % 256, (x + y) * 3 % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Replies that end at once, each keeping the logits its first token was picked from.
struct FirstLogitsScript {
    // The folder must be the one the model is loaded from, and endToken a token of its tokenizer:
    // the lookup in script() is dereferenced directly. Families differ here, which is why the
    // Gemma case sets both fields.
    QString folder = tinyVisionFolder();
    std::string endToken = "<|im_end|>";
    // Shared, because the script is copied into the backend and must still write to the vector
    // that the test reads afterwards.
    std::shared_ptr<std::vector<std::vector<float>>> replies = std::make_shared<std::vector<std::vector<float>>>();
    std::function<chat::TokenPicker()> script() const
    {
        const auto end = *runtime::Tokenizer::fromFolder(folder.toStdString()).tokenToId(endToken);
        // The outer function runs once per reply and opens an empty entry; the picker it returns
        // fills that entry at its first pick only. The number of entries is therefore the number
        // of replies started, and each holds the logits that follow directly from the prompt.
        return [end, replies = replies] {
            replies->emplace_back();
            return chat::TokenPicker([end, replies](std::span<const float> logits) {
                if (replies->back().empty())
                    replies->back().assign(logits.begin(), logits.end());
                return end;
            });
        };
    }
};

// Vectors of different size count as infinitely far apart. A check for "nearly equal" then fails,
// but a check for "clearly different" passes, so the tests also check the number of replies.
float largestDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    float worst = a.size() == b.size() ? 0.0f : INFINITY;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST_F(EmbeddedBackendTest, AVisionModelSeesTheImagesOfTheUserTurn)
{
    // The Qwen2.5-VL folder, and a Gemma 4 folder with its tower under the 31B's catalog id.
    for (const auto& [repo, folder, endToken] : {std::tuple(visionRepo, tinyVisionFolder(), "<|im_end|>"),
                                                 std::tuple(gemmaDenseRepo, tinyGemmaVisionFolder(), "<turn|>")}) {
        SCOPED_TRACE(repo.toStdString());
        // Needed for the Qwen id too: the fixture put a text-only folder there, which has no
        // vision part.
        store->add(repo, folder);
        FirstLogitsScript logits;
        logits.folder = folder;
        logits.endToken = endToken;
        auto backend = makeBackend(logits.script());
        // Sends the same question each time with other images, so a difference between the logits
        // of two replies can come only from the images.
        const auto ask = [&](QList<QByteArray> images) {
            QList<Message> messages = readRequest();
            messages.last() = Message::make(Role::user, content::UserInput{"What does the screenshot show?", images});
            const Collected collected = streamOnce(*backend, repo, {}, messages);
            if (const auto* error = collected.errorAs<std::exception>())
                ADD_FAILURE() << error->what();
            EXPECT_EQ(digest(collected.chunks).chunks.last(), "done");
            // A model that can see must not give the notice that images were skipped, in either
            // its singular or its plural wording.
            EXPECT_FALSE(collected.chunks.join('\n').contains("were not read") ||
                         collected.chunks.join('\n').contains("was not read"));
        };
        // Five turns on one backend: a picture, the same again, another picture, none, and the
        // first one behind bytes that are no image. The comparisons below refer to these
        // positions.
        ask({pngPicture(0)});
        ask({pngPicture(0)});
        ask({pngPicture(1)});
        ask({});
        ask({QByteArray("not an image"), pngPicture(0)}); // the undecodable one is skipped
        const auto& replies = *logits.replies;
        ASSERT_EQ(replies.size(), 5u);
        // Later replies read what they share with the one before from its cache (rounding apart).
        EXPECT_LT(largestDifference(replies[0], replies[1]), 1e-4f);
        // The limits lie a factor of a hundred apart: below 1e-4 counts as the same input with
        // rounding, above 1e-2 as input the model really read differently.
        EXPECT_GT(largestDifference(replies[0], replies[2]), 1e-2f);
        EXPECT_GT(largestDifference(replies[0], replies[3]), 1e-2f);
        // Matches the first reply, so the undecodable attachment leaves no trace in the prompt,
        // not even a placeholder.
        EXPECT_LT(largestDifference(replies[0], replies[4]), 1e-4f);
    }
}

TEST_F(EmbeddedBackendTest, AVisionModelIsOfferedItsToolsAsText)
{
    // The Qwen2-VL template ignores native tool descriptions, so the tools change what the model
    // reads only through the text tool prompt in its instructions.
    store->add(visionRepo, tinyVisionFolder());
    const FirstLogitsScript logits;
    auto backend = makeBackend(logits.script());
    // The two requests differ only in their tools, on the same backend. If the tools never reached
    // the prompt, the logits would agree.
    for (const auto& tools : {QList<AnyToolDefinition>{}, QList<AnyToolDefinition>{readFileTool()}})
        EXPECT_FALSE(streamOnce(*backend, visionRepo, tools).error);
    ASSERT_EQ(logits.replies->size(), 2u);
    EXPECT_GT(largestDifference(logits.replies->at(0), logits.replies->at(1)), 1e-2f);
}

// Four requests but two loads: the store notes each load, so a repeated id in its list would mean
// that a model was read again needlessly.
TEST_F(EmbeddedBackendTest, TheModelStaysLoadedUntilAnotherIsAsked)
{
    auto backend = makeBackend(replyWriting("ok"));
    for (const QString& repo : {plainRepo, plainRepo, visionRepo, visionRepo})
        EXPECT_EQ(digest(streamOnce(*backend, repo).chunks).chunks.last(), "done");
    EXPECT_EQ(store->loadedRepos(), QStringList({plainRepo, visionRepo}));
}

// The model of deleted files leaves memory at once: its weights stay mapped (and the deleted files
// on disk) only as long as something still holds it.
TEST_F(EmbeddedBackendTest, ReleasingTheDeletedModelUnmapsItsFiles)
{
    // Uses its own copy because the mapping is found by path. Another holder of the shared test
    // folder could otherwise keep that path mapped and hide the result.
    const QString folder = folderWithout({}, tinyChatFolder(), "-released");
    store->add(plainRepo, folder);
    // Linux lists each mapped file of the process with its path in this file, so the folder name
    // appears there as long as any weights from it are mapped.
    const auto mapsName = [&] {
        QFile maps(QStringLiteral("/proc/self/maps"));
        EXPECT_TRUE(maps.open(QIODevice::ReadOnly));
        return QString::fromUtf8(maps.readAll()).contains(folder);
    };
    auto backend = makeBackend(replyWriting("ok"));
    ASSERT_EQ(digest(streamOnce(*backend, plainRepo).chunks).chunks.last(), "done");
    ASSERT_TRUE(mapsName()) << "the weights are mapped while the model is held";

    // Releasing names a repo, and only the model loaded from that repo is dropped. This has to be
    // harmless for others, as deleting one model must not interrupt work with another.
    backend->releaseModel(visionRepo);
    EXPECT_EQ(backend->loadedRepo(), plainRepo) << "another model's deletion changes nothing";
    backend->releaseModel(plainRepo);
    // The backend forgets the model at once, but the mapping ends with its last holder, so the one
    // is checked directly and the other is polled.
    EXPECT_FALSE(backend->loadedRepo());
    // The finished turn's thread may drop its last hold a moment after the stream ended.
    EXPECT_TRUE(qmtest::waitFor([&] { return !mapsName(); }));

    EXPECT_EQ(digest(streamOnce(*backend, plainRepo).chunks).chunks.last(), "done") << "a later turn loads it again";
    // The same id twice shows that the later turn really read the folder again.
    EXPECT_EQ(store->loadedRepos(), QStringList({plainRepo, plainRepo}));
}

// A load never reads part of one version of the folder and part of the next: while a
// re-download swaps the folder, the load waits, and then reads the folder in place.
TEST_F(EmbeddedBackendTest, ALoadWaitsWhileItsFolderIsSwapped)
{
    const QString folder = folderWithout({}, tinyChatFolder(), "-swapped");
    store->add(plainRepo, folder);
    auto backend = makeBackend(replyWriting("ok"));
    // Kept in an optional so the lock can be given up in the middle of the test. It must be held
    // before the turn starts, or the load could get in first.
    std::optional<ModelFolderLock> swapping(std::in_place, folder, ModelFolderLock::Use::swapping);
    ASSERT_TRUE(swapping->isHeld());
    // Needs a second thread: the request blocks until the lock is released, and this thread is the
    // one that releases it.
    auto turn = std::async(std::launch::async, [&] { return streamOnce(*backend, plainRepo); });
    // Half a second without a result shows that the load is waiting. The check of loadedRepo after
    // it rules out that the model was read and only the reply is late.
    EXPECT_NE(turn.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
    EXPECT_FALSE(backend->loadedRepo()) << "the model was read while its folder was being swapped";
    swapping.reset();
    EXPECT_EQ(digest(turn.get().chunks).chunks.last(), "done");
    EXPECT_EQ(backend->loadedRepo(), plainRepo);
}

// Without a user turn there is nothing to answer, so no token is picked and no usage is reported.
// That is why the backend needs no script here. The model is loaded all the same.
TEST_F(EmbeddedBackendTest, OnlySystemMessagesLoadTheModelAndGiveDone)
{
    auto backend = makeBackend();
    const Collected collected = streamOnce(*backend, plainRepo, {}, {Message::make(Role::system, content::Text{"x"})});
    EXPECT_EQ(collected.chunks, QStringList{"done"});
    EXPECT_EQ(backend->loadedRepo(), plainRepo);
}

// The script writes the marker as part of its reply. The text has to end right before it, so that
// the start of an invented next turn does not show.
TEST_F(EmbeddedBackendTest, AStopMarkerInTheTextEndsTheReply)
{
    auto backend = makeBackend(replyWriting("Done.<|im_start|>user\nmore"));
    const Digest got = digest(streamOnce(*backend, plainRepo).chunks);
    EXPECT_EQ(got.chunks.first(), "text:Done.");
    EXPECT_EQ(got.chunks.last(), "done");
}

TEST_F(EmbeddedBackendTest, AReplyOfOnlyAnEndTokenIsAnEmptyFinishedReply)
{
    // Nothing to show and no call; the completion is the one event counted.
    for (const QString& repo : {plainRepo, reasoningRepo}) {
        // An empty script text leaves only the end token. It still counts as one completion token,
        // hence the usage of the prompt's cost and 1, and no empty text chunk may appear before
        // it.
        auto backend = makeBackend(replyWriting(""));
        const Collected collected = streamOnce(*backend, repo, {readFileTool()});
        ASSERT_FALSE(collected.error) << repo.toStdString();
        EXPECT_EQ(digest(collected.chunks).chunks,
                  QStringList({QStringLiteral("usage:%1/1").arg(promptCost(readRequest())), "done"}))
            << repo.toStdString();
    }
}

TEST_F(EmbeddedBackendTest, AReplyCutOffByTheContextKeepsItsTextAndFailsNamingTheLimit)
{
    // A reasoning model that never closes its think block: the held-back end of the reply still
    // comes out, and the stream fails, naming the limit, instead of ending as a finished reply.
    const auto endless = [] { return chat::TokenPicker([](std::span<const float>) { return chat::TokenId{'z'}; }); };
    // Picks the same token whatever the logits say and never an end token, so only the context of
    // 400 tokens can stop this reply.
    auto backend = makeBackend(endless, 400);
    const Collected collected = streamOnce(*backend, reasoningRepo);
    const Digest got = digest(collected.chunks);
    ASSERT_EQ(got.chunks.size(), 2) << got.chunks.join(" | ").toStdString();
    EXPECT_TRUE(got.chunks[0].startsWith("reasoning:zzz"));
    // The last eight characters were still held back when the limit was hit. They are delivered as
    // text, not as reasoning, and must not be lost.
    EXPECT_EQ(got.chunks[1], "text:zzzzzzzz");
    const auto* error = collected.errorAs<chat::ReplyCutOffError>();
    ASSERT_NE(error, nullptr);
    const QString reason = QString::fromUtf8(error->what());
    EXPECT_TRUE(reason.contains("model's context of 400 tokens")) << reason.toStdString();
    // Each token writes one "z", so the characters delivered are the tokens written. With 90 after
    // "reasoning:" and the eight held back, the error would have to say 98.
    const int written = static_cast<int>(got.chunks[0].size() - QStringLiteral("reasoning:").size()) + 8;
    EXPECT_TRUE(reason.startsWith(QStringLiteral("The reply was cut off after %1 tokens").arg(written)))
        << reason.toStdString();
    EXPECT_FALSE(gate.isBusy());

    // The next generation runs on the same loaded model.
    backend = makeBackend(replyWriting("ok"));
    EXPECT_EQ(digest(streamOnce(*backend, plainRepo).chunks).chunks.last(), "done");
}

// Goes through failures before, during and after the load. Each must give an error and no chunks,
// and leave the gate free, since a gate that stayed busy would block each later generation.
TEST_F(EmbeddedBackendTest, EveryFailureEndsTheStreamAndFreesTheGate)
{
    struct Case {
        const char* name;
        QString folder;
        int contextLength;
        bool modelLoads; // the failure comes from the generation, after the load
        std::function<bool(const Collected&)> errorMatches;
    };
    // The first three fail while the model is being read. A missing template or a prompt over 24
    // tokens is noticed only afterwards, so those two leave a loaded model behind.
    const Case cases[] = {
        {"folder missing", QStringLiteral("/nonexistent/model"), 0, false,
         [](const Collected& c) { return c.errorAs<engine::EngineError>() != nullptr; }},
        {"weights missing", folderWithout({"model.safetensors"}), 0, false,
         [](const Collected& c) { return c.errorAs<engine::EngineError>() != nullptr; }},
        {"tokenizer missing", folderWithout({"tokenizer.json"}), 0, false,
         [](const Collected& c) { return c.errorAs<std::runtime_error>() != nullptr; }},
        {"chat template missing", folderWithout({"chat_template.jinja"}), 0, true,
         [](const Collected& c) { return c.errorAs<chat::MissingChatTemplateError>() != nullptr; }},
        {"prompt longer than the context", tinyChatFolder(), 24, true,
         [](const Collected& c) { return c.errorAs<chat::PromptTooLongError>() != nullptr; }},
    };
    for (const Case& c : cases) {
        // Points the same id at the folder of this case, and the new backend has no model yet, so
        // it cannot answer from an earlier load.
        store->add(plainRepo, c.folder);
        auto backend = makeBackend(replyWriting("ok"), c.contextLength);
        const Collected collected = streamOnce(*backend, plainRepo);
        EXPECT_TRUE(collected.chunks.isEmpty()) << c.name;
        ASSERT_TRUE(collected.error) << c.name;
        EXPECT_TRUE(c.errorMatches(collected)) << c.name;
        EXPECT_FALSE(gate.isBusy()) << c.name;
        // A failed load must not leave a repo name behind, or the next request would take the
        // model for loaded.
        EXPECT_EQ(backend->loadedRepo().has_value(), c.modelLoads) << c.name;
    }
    // The next generation runs.
    store->add(plainRepo, tinyChatFolder());
    auto backend = makeBackend(replyWriting("ok"));
    EXPECT_EQ(digest(streamOnce(*backend, plainRepo).chunks).chunks.last(), "done");
}

// A reply that waits, at its second token, until the test lets it go on.
struct Latch {
    // Guards the two fields below, which the generating thread and the test both use. The pickers
    // refer back to this object, so it has to be declared before the backend that runs them and
    // must outlive the generation.
    std::mutex mutex;
    std::condition_variable changed;
    int picks = 0;
    bool open = false;

    std::function<chat::TokenPicker()> script()
    {
        return [this] {
            return chat::TokenPicker([this](std::span<const float>) {
                std::unique_lock lock(mutex);
                ++picks;
                // Wakes waitForPicks at each pick. The wait that follows gives up the mutex, which
                // lets the test look at the count and call release.
                changed.notify_all();
                if (picks == 2)
                    changed.wait(lock, [this] { return open; });
                // Never an end token, so a reply from this script goes on until it is cancelled or
                // reaches the context limit.
                return chat::TokenId{'y'};
            });
        };
    }
    // Waiting for two picks returns while the generation is stuck in its second pick: a reply is
    // under way and holds the gate.
    void waitForPicks(int count)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return picks >= count; });
    }
    // Stays open from then on. Called before a reply starts, it makes the second pick pass without
    // waiting.
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST_F(EmbeddedBackendTest, ClosingTheStreamStopsTheGenerationAndFreesTheGate)
{
    Latch latch;
    auto backend = makeBackend(latch.script());
    {
        ChunkStream stream = backend->stream({Message::make(Role::user, content::Text{"go"})}, {}, configFor(plainRepo));
        latch.waitForPicks(2);
        // Closing comes before the release, so the cancellation is already in place when the
        // second pick returns. The other way round, more tokens could be picked and the count of
        // two below would not hold.
        stream.close();
        latch.release();
    }
    // The gate passes on only when the cancelled generation is over; the next one then runs.
    auto next = makeBackend(replyWriting("fine"));
    const Digest got = digest(streamOnce(*next, plainRepo).chunks);
    EXPECT_EQ(got.chunks.first(), "text:fine");
    // Can be read without the mutex: the next generation got the gate, so the one that was
    // counting is over.
    EXPECT_EQ(latch.picks, 2);
}

TEST_F(EmbeddedBackendTest, CancellingWhileWaitingForTheGateEndsAtTheFirstEvent)
{
    Latch latch;
    auto backend = makeBackend(latch.script());
    // Opened in advance, so that a pick made in spite of the cancellation is counted instead of
    // blocking the test.
    latch.release();
    {
        // Taking the gate first forces the new stream to wait for it. The stream is closed within
        // this block, before the gate is given back.
        MLXGenerationGate::Hold held(gate);
        ChunkStream stream = backend->stream({Message::make(Role::user, content::Text{"go"})}, {}, configFor(plainRepo));
        stream.close();
    }
    auto next = makeBackend(replyWriting("fine"));
    EXPECT_EQ(digest(streamOnce(*next, plainRepo).chunks).chunks.last(), "done");
    // One pick is allowed, because the cancellation may be noticed only at the first event of the
    // generation; a second would mean it ran on.
    EXPECT_LE(latch.picks, 1);
    EXPECT_EQ(store->loadedRepos().first(), plainRepo);
}

TEST_F(EmbeddedBackendTest, TwoStreamsRunOneAfterTheOther)
{
    Latch latch;
    auto first = makeBackend(latch.script());
    auto second = makeBackend(replyWriting("second"));
    ChunkStream one = first->stream({Message::make(Role::user, content::Text{"go"})}, {}, configFor(plainRepo));
    // Makes sure that the first stream holds the gate before the second one is opened; otherwise
    // the second could win it.
    latch.waitForPicks(2);
    ChunkStream two = second->stream({Message::make(Role::user, content::Text{"go"})}, {}, configFor(plainRepo));
    std::optional<StreamChunk> none;
    // Polls for about 100 ms. Empty means neither a chunk nor an end, so the second stream has not
    // started and has not failed either.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(two.poll(none), Channel<StreamChunk>::Poll::empty);
    }
    one.close();
    latch.release();
    EXPECT_EQ(digest(collect(two).chunks).chunks.first(), "text:second");
}


// Every pick's logits of every reply, around a script that picks the tokens.
struct LogitsRecorder {
    std::mutex mutex;
    std::vector<std::vector<std::vector<float>>> replies; // guarded by mutex

    // Claims the reply's place in the list when the picker is made, so later picks go to the right
    // reply even if another one has been added since.
    chat::TokenPicker around(chat::TokenPicker picker)
    {
        std::size_t reply = 0;
        {
            std::lock_guard lock(mutex);
            reply = replies.size();
            replies.emplace_back();
        }
        // Keeps the index rather than a reference, since adding a reply can move the inner
        // vectors. The mutex is given up before the wrapped picker runs, so a picker that blocks
        // does not hold it.
        return [this, reply, picker = std::move(picker)](std::span<const float> logits) {
            {
                std::lock_guard lock(mutex);
                replies[reply].emplace_back(logits.begin(), logits.end());
            }
            return picker(logits);
        };
    }
};

// The largest difference between the first logits of two replies (those read over the cache;
// later ones drift by rounding through the 8-bit activations); infinity when their picks differ in number.
float firstLogitsDifference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    // Infinity fails the "less than" checks of the callers, so replies of different length are
    // never taken for equal.
    if (a.size() != b.size() || a.empty() || a[0].size() != b[0].size())
        return std::numeric_limits<float>::infinity();
    float worst = 0;
    for (std::size_t i = 0; i < a[0].size(); ++i)
        worst = std::max(worst, std::abs(a[0][i] - b[0][i]));
    return worst;
}

// Checks that reusing the cache of an earlier turn changes only how much is read, not what comes
// out. Each test compares a used backend with a fresh one on the same messages.
class WarmCacheTest : public EmbeddedBackendTest {
protected:
    // A backend whose replies write `reply`, recording their logits and completions.
    std::unique_ptr<EmbeddedMLXBackend> recordingBackend(LogitsRecorder& recorder,
                                                         std::vector<chat::ChatCompletion>& completions,
                                                         const std::string& reply)
    {
        // Builds its options itself because makeBackend has no completion callback. Recorder and
        // completions are captured by reference and have to outlive the backend.
        EmbeddedBackendOptions options;
        options.gate = &gate;
        options.pool = pool;
        // Each reply gets a new picker from the script, and thus starts the text from its
        // beginning, with its own entry in the recorder.
        options.replyScript = [&recorder, script = replyWriting(reply)] { return recorder.around(script()); };
        options.onCompletion = [&completions](const chat::ChatCompletion& completion) {
            completions.push_back(completion);
        };
        return std::make_unique<EmbeddedMLXBackend>(store, std::move(options));
    }

    // What a backend that never ran before gives for `messages`.
    struct Fresh {
        QStringList chunks;
        std::vector<std::vector<float>> logits;
        chat::ChatCompletion completion;
    };
    // The new backend has an empty cache but takes the same gate, so this must be called when no
    // other stream is open. Its results are those of its first and only turn, hence the index 0.
    Fresh freshRun(const QString& repo, const QList<Message>& messages, const std::string& reply)
    {
        LogitsRecorder recorder;
        std::vector<chat::ChatCompletion> completions;
        auto backend = recordingBackend(recorder, completions, reply);
        const QStringList chunks = digest(streamOnce(*backend, repo, {readFileTool()}, messages).chunks).chunks;
        return {chunks, recorder.replies.at(0), completions.at(0)};
    }
};

const std::string toolCallReply = "Let me read it.<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n</tool_call>";

QList<Message> afterToolRound(const QList<Message>& first)
{
    // Extends the given history as an agent would after a tool call: the assistant's text with the
    // call, then the result. Both carry the id c1, which ties the result to its call.
    QList<Message> messages = first;
    const ToolCall call{"c1", "read_file", R"({"path": "a.txt"})"};
    messages.append(Message::make(Role::assistant, content::Composite{QStringLiteral("Let me read it."), {}, {call}}));
    messages.append(Message::make(Role::tool, content::ToolResultContent{ToolResult{"c1", false, "hello from a.txt"}}));
    return messages;
}

// Three requests, each of which continues the one before, as in a normal conversation with tools.
TEST_F(WarmCacheTest, ANextRoundReadsOnlyWhatIsNewAndGivesWhatAFreshBackendGives)
{
    LogitsRecorder recorder;
    std::vector<chat::ChatCompletion> completions;
    auto backend = recordingBackend(recorder, completions, "Done.");
    const QList<Message> first = readRequest();
    const QList<Message> second = afterToolRound(first);
    QList<Message> third = second;
    third.append(Message::make(Role::assistant, content::Text{"Done."}));
    third.append(Message::make(Role::user, content::UserInput{"Now b.txt", {}}));

    int round = 0;
    for (const QList<Message>* messages : std::initializer_list<const QList<Message>*>{&first, &second, &third}) {
        const QStringList chunks = digest(streamOnce(*backend, plainRepo, {readFileTool()}, *messages).chunks).chunks;
        const Fresh fresh = freshRun(plainRepo, *messages, "Done.");
        EXPECT_EQ(chunks, fresh.chunks) << "round " << round;
        // Only the logits of the first pick are compared. They depend on the whole prompt, so a
        // wrong or misplaced cache entry would show in them.
        EXPECT_LT(firstLogitsDifference(recorder.replies.at(round), fresh.logits), 1e-3f) << "round " << round;
        ASSERT_EQ(completions.size(), std::size_t(round + 1));
        // The prompt tokens count the whole prompt, including the part taken from the cache, so
        // the usage a caller sees does not depend on the cache.
        EXPECT_EQ(completions[round].promptTokens, fresh.completion.promptTokens) << "round " << round;
        EXPECT_EQ(fresh.completion.cachedPromptTokens, 0);
        if (round > 0) {
            // The earlier prompt came from the cache, but for its last message: sent as the user
            // turn, a tool result is rendered as a tool message once it is history.
            EXPECT_GE(completions[round].cachedPromptTokens, completions[round - 1].promptTokens - 30) << "round " << round;
            // At least one token always has to be read anew, since the logits for the first pick
            // come from running the model on it.
            EXPECT_LT(completions[round].cachedPromptTokens, completions[round].promptTokens) << "round " << round;
        }
        ++round;
    }
}

TEST_F(WarmCacheTest, AConversationThatDoesNotExtendTheLastOneIsStillExact)
{
    // The history that fills the cache is the longer one, so the cases below can differ from it in
    // the middle, end sooner or go to another model.
    const QList<Message> first = afterToolRound(readRequest());
    QList<Message> edited = first;
    // Changes the user turn near the start. What follows is the same text as before but must not
    // be reused, because it now stands after different tokens.
    edited[1] = Message::make(Role::user, content::UserInput{"Read b.txt instead", {}});
    struct Case {
        const char* name;
        QString repo;
        QList<Message> messages;
        bool sharesAPrefix; // the instructions at least
    };
    const Case cases[] = {
        {"edited history", plainRepo, edited, true},
        {"shorter history", plainRepo, readRequest(), true},
        {"another model", reasoningRepo, first, false},
    };
    for (const Case& c : cases) {
        LogitsRecorder recorder;
        std::vector<chat::ChatCompletion> completions;
        auto backend = recordingBackend(recorder, completions, toolCallReply);
        // Fills the cache; its result does not matter. The second request is the one under test,
        // which is why index 1 is read below.
        streamOnce(*backend, plainRepo, {readFileTool()}, first);
        const QStringList chunks = digest(streamOnce(*backend, c.repo, {readFileTool()}, c.messages).chunks).chunks;
        const Fresh fresh = freshRun(c.repo, c.messages, toolCallReply);
        EXPECT_EQ(chunks, fresh.chunks) << c.name;
        EXPECT_LT(firstLogitsDifference(recorder.replies.at(1), fresh.logits), 1e-3f) << c.name;
        ASSERT_EQ(completions.size(), 2u) << c.name;
        // Checks both directions: a shared beginning must be reused, and a change of model must
        // reuse nothing, since the cached values belong to the other weights.
        EXPECT_EQ(completions[1].cachedPromptTokens > 0, c.sharesAPrefix) << c.name;
        // Matters most for the shorter history, where the cache may already cover nearly the whole
        // prompt.
        EXPECT_LT(completions[1].cachedPromptTokens, completions[1].promptTokens) << c.name;
    }
}

TEST_F(WarmCacheTest, ARoundAfterACancelledOneIsExact)
{
    // The first reply stops at its second pick until the stream is closed; the next ones are scripted.
    Latch latch;
    LogitsRecorder recorder;
    std::vector<chat::ChatCompletion> completions;
    EmbeddedBackendOptions options;
    options.gate = &gate;
    options.pool = pool;
    // The counter is shared through a pointer, because the lambda cannot change its own captures
    // and may be copied. Generation 0 gets the latch and is not recorded, so the recorder holds
    // only the replies after the cancelled one.
    options.replyScript = [&, generation = std::make_shared<int>(0), script = replyWriting(toolCallReply)] {
        return (*generation)++ == 0 ? latch.script()() : recorder.around(script());
    };
    options.onCompletion = [&](const chat::ChatCompletion& completion) { completions.push_back(completion); };
    // Declared after everything its callbacks refer to, so it is destroyed before them.
    EmbeddedMLXBackend backend(store, std::move(options));
    const QList<Message> first = readRequest();
    {
        ChunkStream stream = backend.stream(first, {readFileTool()}, configFor(plainRepo));
        latch.waitForPicks(2);
        stream.close();
        latch.release();
    }
    // First the cancelled request again, then its continuation. The first pass can reuse only what
    // the cancelled round had read, so a half-written cache entry would show up there.
    for (const QList<Message>& messages : {first, afterToolRound(first)}) {
        const QStringList chunks = digest(streamOnce(backend, plainRepo, {readFileTool()}, messages).chunks).chunks;
        const Fresh fresh = freshRun(plainRepo, messages, toolCallReply);
        EXPECT_EQ(chunks, fresh.chunks);
        EXPECT_LT(firstLogitsDifference(recorder.replies.back(), fresh.logits), 1e-3f);
        // The work of the cancelled round is not thrown away: its prompt had been read by the
        // second pick, and part of it has to come from the cache.
        EXPECT_GT(completions.back().cachedPromptTokens, 0);
    }
}

} // namespace
} // namespace qm::test
