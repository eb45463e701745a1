#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::runtime {

namespace jinja {
class Template;
}

// A model's chat template: renders a conversation into the prompt text the model was trained
// on, the way the model hub's tokenizers render it (trim_blocks, lstrip_blocks, tojson like
// Python's json.dumps, raise_exception). Immutable; render() is thread-safe.
class ChatTemplate final {
public:
    // Reads chat_template.jinja, else "chat_template" of tokenizer_config.json, else
    // chat_template.json, with bos_token and eos_token from tokenizer_config.json.
    // Throws MissingChatTemplateError when the folder has none, TemplateError when it does not
    // parse, ModelFileError when a file cannot be read.
    static ChatTemplate fromFolder(const std::filesystem::path& folder);

    // A template from its source; absent tokens stay undefined in the template.
    static ChatTemplate fromSource(const std::string& source, std::optional<std::string> bosToken = std::nullopt,
                                   std::optional<std::string> eosToken = std::nullopt);

    // Renders messages (a JSON list of {"role", "content", ...}) with tools (a JSON list, or
    // null for none) and extra variables (a JSON object, e.g. {"enable_thinking": false}) that
    // override the defaults. Throws TemplateError (raise_exception included).
    std::string render(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools = nullptr,
                       bool addGenerationPrompt = true,
                       const nlohmann::ordered_json& extraContext = nlohmann::ordered_json::object()) const;

    const std::string& source() const { return m_source; }

private:
    ChatTemplate() = default;

    std::string m_source;
    std::shared_ptr<const jinja::Template> m_template;
    std::optional<std::string> m_bosToken;
    std::optional<std::string> m_eosToken;
};

} // namespace qm::runtime
