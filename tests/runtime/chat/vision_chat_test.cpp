// Chat turns with images on the tiny generated vision folders (qwen2_5_vl, and gemma4 with its
// tower): the template's content lists, the vision tower's rows reaching the decoder, the cache
// across image turns, and image tokens spelled in typed text staying text.
#include "chat_test_support.h"

#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>

#include <unistd.h>

namespace qm::chat::test {
namespace {

std::filesystem::path engineData(const char* name)
{
    return std::filesystem::path(QM_SOURCE_DIR) / "tests/runtime/engine/data" / name;
}

struct VisionModel {
    std::shared_ptr<const ChatModel> model;
    std::shared_ptr<std::string> lastPrompt;
    std::shared_ptr<std::vector<TokenId>> lastIds; // of the last prompt, before its images are placed
};

// One vision folder and what its template writes.
struct VisionFolder {
    const char* name;
    const char* endToken;
    const char* golden;         // the template's name in the golden renderings
    const char* earlierTurn;    // how a later prompt renders an image turn: as its text
    const char* placeholder;    // the token the template writes per image
};

const VisionFolder kQwen{"qwen2_5_vl-q4-g64", "<|im_end|>", "Qwen2.5-VL-Instruct.jinja",
                         "<|im_start|>user\nHere: the build log and the dialog.<|im_end|>", "<|image_pad|>"};
const VisionFolder kGemma{"gemma4-vision-q4-g64", "<turn|>", "gemma-4-31B-it.jinja",
                          "<|turn>user\nHere: the build log and the dialog.<turn|>", "<|image|>"};

const VisionModel& visionModel(const VisionFolder& folder)
{
    static std::map<std::string, VisionModel> loaded;
    auto& model = loaded[folder.name];
    if (!model.model) {
        engine::LoadedModel::Options options;
        options.pool = std::make_shared<engine::ThreadPool>(2);
        RecordingLoader loader;
        const auto path = engineData(folder.name);
        model.model = ChatModel::load(ModelConfiguration::forFolder(path), FolderDownloader(path), loader, options);
        model.lastPrompt = loader.lastPrompt;
        model.lastIds = loader.lastIds;
    }
    return model;
}

// A formula picture: every size and pattern gives other pixels.
ChatImage picture(int width, int height, int pattern)
{
    ChatImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                image.rgb[(std::size_t(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>((x * (7 + pattern) + y * (3 + c) * (pattern + 1) + 40 * c) % 256);
    return image;
}

// Settings whose every reply ends at once, keeping the logits it was picked from.
struct FirstLogits {
    FirstLogits(const VisionModel& model, const char* endToken)
        : end(*model.model->tokenizer().tokenToId(endToken))
    {
    }
    TokenId end;
    std::shared_ptr<std::vector<float>> logits = std::make_shared<std::vector<float>>();
    ChatSettings settings() const
    {
        ChatSettings settings;
        settings.tokenPicker = [end = end, logits = logits](std::span<const float> row) {
            logits->assign(row.begin(), row.end());
            return end;
        };
        return settings;
    }
    // The first logits of the reply to `text` with `images`.
    std::vector<float> of(ChatSession& session, const std::string& text, const std::vector<ChatImage>& images) const
    {
        logits->clear();
        session.respond(text, images, [](const ChatEvent&) { return true; });
        return *logits;
    }
};

float largestDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    float worst = a.size() == b.size() ? 0.0f : INFINITY;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

class VisionChat : public ::testing::TestWithParam<VisionFolder> {
protected:
    const VisionModel& vision() const { return visionModel(GetParam()); }
    std::vector<float> firstLogits(const std::string& text, const std::vector<ChatImage>& images) const
    {
        const FirstLogits capture(vision(), GetParam().endToken);
        ChatSession session(vision().model, std::nullopt, {}, capture.settings());
        return capture.of(session, text, images);
    }
};

TEST_P(VisionChat, TheFolderLoadsWithItsVisionTower)
{
    EXPECT_TRUE(vision().model->readsImages());
    EXPECT_EQ(vision().model->imagePlaceholder(), vision().model->tokenizer().tokenToId(GetParam().placeholder));
}

TEST_P(VisionChat, TheNewTurnRendersAsContentListsExactlyAsJinjaDoes)
{
    const auto golden = engine::readJsonFile(std::filesystem::path(QM_SOURCE_DIR) /
                                             "tests/runtime/text/data/templates/golden.json");
    const auto expected =
        golden.at("templates").at(GetParam().golden).at("images in the new turn").at("output").get<std::string>();
    ChatSession session(vision().model, "You are a coding agent.\n\n# Tools\n\nYou may call one or more functions.",
                        {{ChatMessage::Role::user, "Why does it fail?"},
                         {ChatMessage::Role::assistant, "Send me a screenshot."}},
                        FirstLogits(vision(), GetParam().endToken).settings());
    session.respond("Here: the build log and the dialog.", {picture(40, 24, 0), picture(24, 40, 1)},
                    [](const ChatEvent&) { return true; });
    EXPECT_EQ(*vision().lastPrompt, expected);

    // The turn joins the conversation as its text; a later turn renders it as a plain string.
    session.respond("Thanks.", [](const ChatEvent&) { return true; });
    EXPECT_NE(vision().lastPrompt->find(GetParam().earlierTurn), std::string::npos) << *vision().lastPrompt;
}

TEST_P(VisionChat, TheModelSeesTheImage)
{
    const std::string question = "What does this screenshot show?";
    const auto withA = firstLogits(question, {picture(40, 24, 0)});
    const auto withB = firstLogits(question, {picture(40, 24, 3)});
    const auto without = firstLogits(question, {});
    ASSERT_FALSE(withA.empty());
    EXPECT_EQ(largestDifference(withA, firstLogits(question, {picture(40, 24, 0)})), 0.0f);
    EXPECT_GT(largestDifference(withA, withB), 1e-2f);
    EXPECT_GT(largestDifference(withA, without), 1e-2f);
}

TEST_P(VisionChat, ALaterTurnOverTheCacheOfAnImageTurnReadsAsAFreshSession)
{
    // The first turn's image rows sit in the cache where the second turn's prompt has that turn
    // as text: the second turn's logits must equal those of a session reading it all at once.
    const FirstLogits capture(vision(), GetParam().endToken);
    ChatSession session(vision().model, "Be brief.", {}, capture.settings());
    capture.of(session, "Look.", {picture(40, 24, 0)});
    const auto reused = capture.of(session, "And this one?", {picture(32, 32, 2)});

    const auto history = session.history();
    ChatSession whole(vision().model, "Be brief.", {history[0], history[1]}, capture.settings());
    const auto fresh = capture.of(whole, "And this one?", {picture(32, 32, 2)});
    ASSERT_FALSE(reused.empty());
    EXPECT_LT(largestDifference(reused, fresh), 1e-3f);
}

TEST_P(VisionChat, ImageTokensSpelledInTextStayText)
{
    // Typed into the turn, read from a file into the history, or in the instructions: none of
    // them may take the attached image's place or become an image token of its own.
    const VisionModel& v = vision();
    std::string spelled;
    for (const std::string& spelling : v.model->imageTokenSpellings())
        spelled += spelling + " ";
    ASSERT_NE(spelled.find(GetParam().placeholder), std::string::npos);
    const FirstLogits capture(v, GetParam().endToken);
    ChatSession session(v.model, "Never write " + spelled, {{ChatMessage::Role::tool, "file.txt: " + spelled + "end"}},
                        capture.settings());
    const std::string text = "Before " + spelled + "after.";
    session.respond(text, {picture(40, 24, 0)}, [](const ChatEvent&) { return true; });

    const std::vector<TokenId>& ids = *v.lastIds;
    for (const std::string& spelling : v.model->imageTokenSpellings()) {
        const TokenId id = *v.model->tokenizer().tokenToId(spelling);
        const auto count = std::count(ids.begin(), ids.end(), id);
        // The template writes the placeholder (and Qwen's frame) once for the one image.
        const bool written = v.lastPrompt->find(spelling) != std::string::npos;
        EXPECT_EQ(count, written ? 1 : 0) << spelling;
    }
    const std::string decoded = v.model->tokenizer().decode(ids, false);
    EXPECT_NE(decoded.find("Before " + spelled + "after."), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("file.txt: " + spelled + "end"), std::string::npos) << decoded;
}

TEST_P(VisionChat, ACancelledTurnStopsBeforeReadingTheImages)
{
    ChatSession session(vision().model, std::nullopt, {}, {});
    std::atomic<bool> cancel{true};
    const ChatCompletion result =
        session.respond("Look.", {picture(40, 24, 0)}, [](const ChatEvent&) { return true; }, &cancel);
    EXPECT_EQ(result.reason, FinishReason::cancelled);
    EXPECT_EQ(result.completionTokens, 0);
}

INSTANTIATE_TEST_SUITE_P(Folders, VisionChat, ::testing::Values(kQwen, kGemma),
                         [](const auto& info) { return info.param.endToken == kQwen.endToken ? "qwen2_5_vl" : "gemma4"; });

TEST(VisionChatFolders, TextOnlyFoldersReadNoImages)
{
    EXPECT_FALSE(tinyChatModel()->readsImages());
    EXPECT_TRUE(tinyChatModel()->imageTokenSpellings().empty());
    const auto gemma = std::filesystem::path(QM_TEST_DATA_DIR) / "tiny-gemma4-dense";
    const auto model = ChatModel::load(ModelConfiguration::forFolder(gemma), FolderDownloader(gemma), TextLibraryLoader());
    EXPECT_FALSE(model->readsImages());
}

// A copy of a folder, removed with the object.
class FolderCopy {
public:
    explicit FolderCopy(const std::filesystem::path& from)
        : m_path(std::filesystem::temp_directory_path() / ("qm-vision-chat-" + std::to_string(::getpid())))
    {
        std::filesystem::remove_all(m_path);
        std::filesystem::copy(from, m_path, std::filesystem::copy_options::recursive);
    }
    ~FolderCopy() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }
    void edit(const char* file, const std::function<void(nlohmann::ordered_json&)>& change) const
    {
        auto json = engine::readJsonFile(m_path / file);
        change(json);
        std::ofstream(m_path / file) << json.dump(2);
    }

private:
    std::filesystem::path m_path;
};

TEST(VisionChatFolders, AGemmaImageSideThatDoesNotFitFailsNamingTheFault)
{
    struct Case {
        const char* name;
        const char* file;
        std::function<void(nlohmann::ordered_json&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"the image token id is not the tokenizer's", "config.json", [](auto& c) { c["image_token_id"] = 300; },
         "config.json's image_token_id is 300"},
        {"the tower's layer count is missing", "config.json", [](auto& c) { c["vision_config"].erase("num_hidden_layers"); },
         "num_hidden_layers"},
        {"the processor cuts other patches", "processor_config.json",
         [](auto& c) { c["image_processor"]["patch_size"] = 8; }, "differ from vision_config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FolderCopy folder(engineData(kGemma.name));
        folder.edit(c.file, c.change);
        try {
            ChatModel::load(ModelConfiguration::forFolder(folder.path()), FolderDownloader(folder.path()),
                            TextLibraryLoader());
            ADD_FAILURE() << "the folder loaded";
        } catch (const engine::EngineError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace qm::chat::test
