#include "runtime/text/tokenizer/pipeline_json.h"

#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/json_errors.h"

namespace qm::runtime::pipeline_json {

namespace {

void forEachStepAt(const nlohmann::json& config, const char* sequenceKey, const std::string& path,
                   const std::function<void(const std::string& type, const nlohmann::json& step)>& onStep)
{
    using namespace tokenizer_json;
    if (config.is_null())
        return;
    const auto type = config.is_object() ? config.find("type") : config.end();
    if (!config.is_object() || type == config.end() || !type->is_string())
        throw KeyedError(kTokenizerFile, path, expected("an object with a \"type\" text", config));
    const std::string& name = type->get_ref<const std::string&>();
    if (name != "Sequence") {
        atPath(kTokenizerFile, path, [&] { onStep(name, config); });
        return;
    }
    const std::string listPath = member(path, sequenceKey);
    const auto steps = config.find(sequenceKey);
    if (steps == config.end() || steps->is_null())
        return;
    if (!steps->is_array())
        throw KeyedError(kTokenizerFile, listPath, expected("a list", *steps));
    for (std::size_t i = 0; i < steps->size(); ++i)
        forEachStepAt((*steps)[i], sequenceKey, element(listPath, i), onStep);
}

} // namespace

void forEachStep(const nlohmann::json& config, const char* sequenceKey, const std::string& what,
                 const std::function<void(const std::string& type, const nlohmann::json& step)>& onStep)
{
    forEachStepAt(config, sequenceKey, what, onStep);
}

std::string literalPattern(const nlohmann::json& step, const std::string& what)
{
    using namespace tokenizer_json;
    const auto pattern = step.find("pattern");
    if (pattern == step.end() || !pattern->is_object())
        throw TokenizerError(what + " without a pattern object");
    const auto literal = pattern->find("String");
    if (literal == pattern->end() || !literal->is_string() || literal->get_ref<const std::string&>().empty())
        throw TokenizerError("unsupported " + what + " pattern: "
                             + (pattern->contains("Regex") ? "a \"Regex\"" : std::string("no \"String\" text or an empty one"))
                             + " (only a non-empty \"String\" is read)");
    return literal->get<std::string>();
}

std::size_t grownTextLimit(std::size_t bytes)
{
    constexpr std::size_t kMostGrowth = 8;
    constexpr std::size_t kSlackBytes = 64;
    return bytes * kMostGrowth + kSlackBytes;
}

void checkGrownText(std::size_t bytes, std::size_t limit)
{
    if (bytes > limit)
        throw TokenizerError("the normalizer or decoder steps make a text more than 8 times longer");
}

std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view content, std::size_t limit)
{
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t pos = 0;
    for (std::size_t hit = text.find(pattern); hit != std::string_view::npos; hit = text.find(pattern, pos)) {
        out.append(text, pos, hit - pos);
        checkGrownText(out.size() + content.size(), limit);
        out.append(content);
        pos = hit + pattern.size();
    }
    checkGrownText(out.size() + (text.size() - pos), limit);
    out.append(text, pos);
    return out;
}

} // namespace qm::runtime::pipeline_json
