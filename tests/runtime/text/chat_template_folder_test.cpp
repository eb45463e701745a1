#include "runtime/text/template/chat_template.h"
#include "runtime/text/text_errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qm::runtime;
namespace fs = std::filesystem;

namespace {

class ModelFolder {
public:
    ModelFolder()
        : m_path(fs::temp_directory_path() / ("qm-chat-template-" + std::to_string(::getpid()) + "-" + std::to_string(s_counter++)))
    {
        fs::create_directories(m_path);
    }
    ~ModelFolder() { fs::remove_all(m_path); }
    ModelFolder(const ModelFolder&) = delete;
    ModelFolder& operator=(const ModelFolder&) = delete;

    void write(const std::string& name, const std::string& content) const
    {
        std::ofstream(m_path / name, std::ios::binary) << content;
    }
    const fs::path& path() const { return m_path; }

private:
    static inline int s_counter = 0;
    fs::path m_path;
};

const nlohmann::ordered_json kMessages = nlohmann::ordered_json::parse(R"([{"role": "user", "content": "hi"}])");

// The ModelFileError a folder's template fails to load with.
std::string fileError(const ModelFolder& folder)
{
    try {
        ChatTemplate::fromFolder(folder.path());
    } catch (const ModelFileError& error) {
        return error.what();
    }
    return "(no file error)";
}

} // namespace

TEST(ChatTemplateFolder, LookupOrderAndTokens)
{
    ModelFolder folder;
    folder.write("chat_template.json", R"({"chat_template": "json:{{ messages[0].content }}"})");
    EXPECT_EQ(ChatTemplate::fromFolder(folder.path()).render(kMessages), "json:hi");

    folder.write("tokenizer_config.json",
                 R"({"bos_token": {"content": "<s>"}, "eos_token": "</s>", "chat_template": "config:{{ bos_token }}{{ eos_token }}"})");
    EXPECT_EQ(ChatTemplate::fromFolder(folder.path()).render(kMessages), "config:<s></s>");

    folder.write("tokenizer_config.json",
                 R"({"chat_template": [{"name": "tool_use", "template": "tools"}, {"name": "default", "template": "default"}]})");
    EXPECT_EQ(ChatTemplate::fromFolder(folder.path()).render(kMessages), "default");

    folder.write("chat_template.jinja", "jinja:{{ add_generation_prompt }}{{ extra }}\n");
    EXPECT_EQ(ChatTemplate::fromFolder(folder.path()).render(kMessages, nullptr, false, {{"extra", 5}}), "jinja:False5");
}

TEST(ChatTemplateFolder, MissingTemplateIsItsOwnError)
{
    ModelFolder folder;
    EXPECT_THROW(ChatTemplate::fromFolder(folder.path()), MissingChatTemplateError);
    folder.write("tokenizer_config.json", R"({"eos_token": "</s>"})");
    EXPECT_THROW(ChatTemplate::fromFolder(folder.path()), MissingChatTemplateError);
}

TEST(ChatTemplateFolder, BadFilesGiveClearErrors)
{
    ModelFolder folder;
    folder.write("tokenizer_config.json", "{\"chat_template\": SECRET}");
    // Named by file and byte, never by the file's own bytes.
    EXPECT_EQ(fileError(folder), (folder.path() / "tokenizer_config.json").string()
                                     + ": not valid JSON at byte 18: syntax error while parsing value - invalid literal");

    ModelFolder nested;
    nested.write("tokenizer_config.json", "{\"SECRET\": " + std::string(1000, '[') + std::string(1000, ']') + "}");
    EXPECT_EQ(fileError(nested),
              (nested.path() / "tokenizer_config.json").string() + ": not valid JSON: it nests deeper than 64 levels");

    ModelFolder other;
    fs::create_directory(other.path() / "chat_template.jinja");
    EXPECT_THROW(ChatTemplate::fromFolder(other.path()), ModelFileError);

    ModelFolder fifo;
    ASSERT_EQ(::mkfifo((fifo.path() / "chat_template.jinja").c_str(), 0600), 0);
    EXPECT_THROW(ChatTemplate::fromFolder(fifo.path()), ModelFileError);

    ModelFolder broken;
    broken.write("chat_template.jinja", "{% for %}");
    EXPECT_THROW(ChatTemplate::fromFolder(broken.path()), TemplateError);

    EXPECT_THROW(ChatTemplate::fromSource("x").render(nlohmann::ordered_json::object()), TemplateError);
}
