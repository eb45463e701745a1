#include "runtime/text/tokenizer/pre_tokenizer.h"

#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/json_errors.h"
#include "runtime/text/tokenizer/pipeline_json.h"

namespace qm::runtime {

namespace {

// The pattern GPT-2 style ByteLevel pre-tokenizers split with when "use_regex" is set.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

std::string quoteLiteral(std::string_view literal)
{
    return "\\Q" + std::string(literal) + "\\E";
}

} // namespace

PreTokenizer PreTokenizer::fromJson(const nlohmann::json& config)
{
    PreTokenizer result;
    pipeline_json::forEachStep(config, "pretokenizers", "pre_tokenizer",
                               [&](const std::string& type, const nlohmann::json& step) { result.add(type, step); });
    return result;
}

void PreTokenizer::add(const std::string& type, const nlohmann::json& config)
{
    if (type == "Split") {
        const std::string behavior = config.value("behavior", "Isolated");
        if ((behavior != "Isolated" && behavior != "MergedWithPrevious") || config.value("invert", false))
            throw TokenizerError("unsupported Split pre-tokenizer behaviour: " + tokenizer_json::quoted(behavior)
                                 + (config.value("invert", false) ? " (inverted)" : ""));
        const bool merged = behavior == "MergedWithPrevious";
        const auto& pattern = config.at("pattern");
        if (pattern.contains("Regex"))
            m_patterns.push_back({std::make_shared<SplitRegex>(pattern.at("Regex").get<std::string>()), merged});
        else if (pattern.contains("String"))
            m_patterns.push_back(
                {std::make_shared<SplitRegex>(quoteLiteral(pattern.at("String").get<std::string>())), merged});
        else
            throw TokenizerError("Split pre-tokenizer without a pattern");
    } else if (type == "ByteLevel") {
        if (config.value("add_prefix_space", false))
            throw TokenizerError("unsupported ByteLevel option: add_prefix_space");
        if (config.value("use_regex", true))
            m_patterns.push_back({std::make_shared<SplitRegex>(kByteLevelPattern), false});
        m_byteLevel = true;
    } else {
        throw TokenizerError("unsupported pre-tokenizer: " + tokenizer_json::quoted(type));
    }
}

void PreTokenizer::split(std::string_view text, std::vector<std::string_view>& words) const
{
    if (m_patterns.empty()) {
        if (!text.empty())
            words.push_back(text);
        return;
    }
    const std::size_t first = words.size();
    m_patterns.front().split(text, words);
    for (std::size_t p = 1; p < m_patterns.size(); ++p) {
        std::vector<std::string_view> pieces(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
        words.resize(first);
        for (const auto piece : pieces)
            m_patterns[p].split(piece, words);
    }
}

} // namespace qm::runtime
