#include "runtime/text/template/chat_template.h"

#include "runtime/text/model_files.h"
#include "runtime/text/template/template.h"
#include "runtime/text/text_errors.h"

namespace qm::runtime {

namespace {

constexpr std::size_t kTemplateFileLimit = 4u << 20;
constexpr std::size_t kConfigFileLimit = 16u << 20;

using Json = nlohmann::ordered_json;

// "chat_template" is a string, or a list of named templates of which "default" is used.
std::optional<std::string> templateFromConfig(const Json& config, const std::filesystem::path& file)
{
    const auto it = config.find("chat_template");
    if (it == config.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_array()) {
        for (const auto& entry : *it)
            if (entry.is_object() && entry.value("name", "") == "default" && entry.contains("template")
                && entry["template"].is_string())
                return entry["template"].get<std::string>();
        for (const auto& entry : *it)
            if (entry.is_object() && entry.contains("template") && entry["template"].is_string())
                return entry["template"].get<std::string>();
    }
    throw TemplateError("\"chat_template\" in " + file.string() + " is neither text nor a list of templates", 0, 0);
}

} // namespace

ChatTemplate ChatTemplate::fromFolder(const std::filesystem::path& folder)
{
    const auto configFile = folder / "tokenizer_config.json";
    const Json config = readOptionalJsonFile(configFile, kConfigFileLimit).value_or(Json::object());
    if (!config.is_object())
        throw ModelFileError(configFile.string() + " does not hold a JSON object");

    std::optional<std::string> source = readOptionalModelFile(folder / "chat_template.jinja", kTemplateFileLimit);
    if (!source)
        source = templateFromConfig(config, configFile);
    if (!source) {
        const auto jsonFile = folder / "chat_template.json";
        if (const auto json = readOptionalJsonFile(jsonFile, kTemplateFileLimit); json && json->is_object())
            source = templateFromConfig(*json, jsonFile);
    }
    if (!source)
        throw MissingChatTemplateError("the model in " + folder.string() + " has no chat template");
    return fromSource(*source, specialTokenText(config, "bos_token"), specialTokenText(config, "eos_token"));
}

ChatTemplate ChatTemplate::fromSource(const std::string& source, std::optional<std::string> bosToken,
                                      std::optional<std::string> eosToken)
{
    ChatTemplate result;
    result.m_source = source;
    result.m_template = std::make_shared<const jinja::Template>(source);
    result.m_bosToken = std::move(bosToken);
    result.m_eosToken = std::move(eosToken);
    return result;
}

std::string ChatTemplate::render(const Json& messages, const Json& tools, bool addGenerationPrompt,
                                 const Json& extraContext) const
{
    if (!messages.is_array())
        throw TemplateError("messages must be a list", 0, 0);
    if (!tools.is_null() && !tools.is_array())
        throw TemplateError("tools must be a list", 0, 0);
    if (!extraContext.is_null() && !extraContext.is_object())
        throw TemplateError("extra context must be an object", 0, 0);

    std::vector<std::pair<std::string, jinja::Value>> variables;
    variables.emplace_back("messages", jinja::Value::fromJson(messages));
    variables.emplace_back("tools", jinja::Value::fromJson(tools));
    variables.emplace_back("add_generation_prompt", jinja::Value(addGenerationPrompt));
    if (m_bosToken)
        variables.emplace_back("bos_token", jinja::Value(*m_bosToken));
    if (m_eosToken)
        variables.emplace_back("eos_token", jinja::Value(*m_eosToken));
    if (extraContext.is_object())
        for (const auto& [key, value] : extraContext.items())
            variables.emplace_back(key, jinja::Value::fromJson(value));
    return m_template->render(variables);
}

} // namespace qm::runtime
