#include "backends/embedded/embedded_test_support.h"
#include "backends/embedded/runtime_adapters.h"

#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qm::test {
namespace {

// Whole turns through the on-device backend on the generated Gemma 4 folders, under the catalog
// ids of the two Gemma 4 entries (vision models: their tools reach them as the text prompt).
struct GemmaFolder {
    const char* name;
    QString repo;
    QString folder;
};

class EmbeddedGemmaTest : public ::testing::TestWithParam<GemmaFolder> {
protected:
    EmbeddedGemmaTest() { store->add(GetParam().repo, GetParam().folder); }

    // Streams one turn in which the model writes `reply` and then <turn|>.
    Digest turn(const std::string& reply, const QList<AnyToolDefinition>& tools = {})
    {
        auto logitsSeen = std::make_shared<std::vector<std::size_t>>();
        const auto script = replyWriting(reply, GetParam().folder, "<turn|>");
        EmbeddedBackendOptions options;
        options.gate = &gate;
        options.pool = pool;
        // Every pick also records the width of the logits the model gave and whether they are finite.
        options.replyScript = [script, logitsSeen] {
            auto pick = script();
            return chat::TokenPicker([pick, logitsSeen](std::span<const float> logits) mutable {
                const bool finite = std::all_of(logits.begin(), logits.end(), [](float v) { return std::isfinite(v); });
                logitsSeen->push_back(finite ? logits.size() : 0);
                return pick(logits);
            });
        };
        EmbeddedMLXBackend backend(store, std::move(options));
        ChunkStream stream = backend.stream(readRequest(), tools, configFor(GetParam().repo));
        const Collected collected = collect(stream);
        if (const auto* error = collected.errorAs<std::exception>())
            ADD_FAILURE() << error->what();
        EXPECT_FALSE(collected.error);
        EXPECT_EQ(backend.loadedRepo(), GetParam().repo);
        EXPECT_FALSE(logitsSeen->empty());
        for (std::size_t width : *logitsSeen)
            EXPECT_EQ(width, 640u) << "the logits of every step cover the vocabulary and are finite";
        return digest(collected.chunks);
    }

    MLXGenerationGate gate;
    std::shared_ptr<engine::ThreadPool> pool = std::make_shared<engine::ThreadPool>(2);
    std::shared_ptr<FolderModelStore> store = std::make_shared<FolderModelStore>();
};

TEST_P(EmbeddedGemmaTest, ATurnAnswers)
{
    const Digest got = turn("Hello there. 中文 ✓");
    ASSERT_EQ(got.chunks.size(), 3) << got.chunks.join('\n').toStdString();
    EXPECT_EQ(got.chunks[0], QString::fromUtf8("text:Hello there. 中文 ✓"));
    EXPECT_TRUE(got.chunks[1].startsWith("usage:")) << got.chunks[1].toStdString();
    EXPECT_EQ(got.chunks[2], "done");
}

TEST_P(EmbeddedGemmaTest, ACallInGemmasFormBecomesAToolCall)
{
    const std::string reply = "Let me read it.<|tool_call>call:read_file{path:<|\"|>src/a b.txt<|\"|>}<tool_call|>";
    const Digest got = turn(reply, {readFileTool()});
    ASSERT_EQ(got.chunks.size(), 4) << got.chunks.join('\n').toStdString();
    EXPECT_EQ(got.chunks[0], "text:Let me read it.");
    EXPECT_EQ(got.chunks[2], R"(tool:0|<id>|read_file|{"path": "src/a b.txt"})");
    EXPECT_EQ(got.chunks[3], "done");
}

TEST_P(EmbeddedGemmaTest, ACallWrittenAsTheTextPromptAsksBecomesAToolCall)
{
    const std::string reply = "<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"b\"}}\n</tool_call>";
    const Digest got = turn(reply, {readFileTool()});
    ASSERT_EQ(got.chunks.size(), 4) << got.chunks.join('\n').toStdString();
    EXPECT_EQ(got.chunks[2], R"(tool:0|<id>|read_file|{"path":"b"})");
}

TEST_P(EmbeddedGemmaTest, TheThoughtChannelComesOutAsReasoning)
{
    const Digest got = turn("<|channel>thought\nThe user wants a.txt.<channel|>I will read it.");
    ASSERT_EQ(got.chunks.size(), 4) << got.chunks.join('\n').toStdString();
    EXPECT_EQ(got.chunks[0], "reasoning:The user wants a.txt.");
    EXPECT_EQ(got.chunks[1], "text:I will read it.");
}

// A thought channel the model never closes is all it answered: shown as the thought and as the text.
TEST_P(EmbeddedGemmaTest, AThoughtChannelNeverClosedIsTheAnswer)
{
    const Digest got = turn("<|channel>thought\nThe file is a.txt.");
    ASSERT_EQ(got.chunks.size(), 4) << got.chunks.join('\n').toStdString();
    EXPECT_EQ(got.chunks[0], "reasoning:The file is a.txt.");
    EXPECT_EQ(got.chunks[1], "text:The file is a.txt.");
    EXPECT_EQ(got.chunks[3], "done");
}

INSTANTIATE_TEST_SUITE_P(Folders, EmbeddedGemmaTest,
                         testing::Values(GemmaFolder{"dense", gemmaDenseRepo, tinyGemmaDenseFolder()},
                                         GemmaFolder{"moe", gemmaMoeRepo, tinyGemmaMoeFolder()}),
                         [](const auto& info) { return std::string(info.param.name); });

// The prompt of a turn as the model reads it: one <bos> (the template writes it, encoding adds
// none), the tool text in the system turn, and the empty thought channel that turns thinking off.
TEST(EmbeddedGemmaPromptTest, OneBosLeadsAndThinkingIsOff)
{
    const auto tokenizer = TransformersLoader().load(tinyGemmaDenseFolder().toStdString());
    const auto messages = nlohmann::ordered_json::array(
        {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Hi"}}});
    const std::string prompt = tokenizer->applyChatTemplate(messages, nullptr, nlohmann::ordered_json::object());
    EXPECT_EQ(prompt, "<bos><|turn>system\nBe brief.<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n"
                      "<|channel>thought\n<channel|>");
    const auto ids = tokenizer->encode(prompt, false);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], 2);
    EXPECT_NE(ids[1], 2);
    EXPECT_EQ(tokenizer->tokenToId("<turn|>"), 106);
}

} // namespace
} // namespace qm::test
