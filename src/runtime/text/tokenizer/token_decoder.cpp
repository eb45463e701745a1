#include "runtime/text/tokenizer/token_decoder.h"

#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/json_errors.h"
#include "runtime/text/tokenizer/byte_level.h"
#include "runtime/text/tokenizer/pipeline_json.h"

#include <charconv>

namespace qm::runtime {

namespace {

// The byte of a "<0xNN>" spelling.
std::optional<char> fallbackByte(std::string_view spelling)
{
    if (spelling.size() != 6 || !spelling.starts_with("<0x") || spelling[5] != '>')
        return std::nullopt;
    unsigned value = 0;
    const char* end = spelling.data() + 5;
    const auto [stop, error] = std::from_chars(spelling.data() + 3, end, value, 16);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return static_cast<char>(value);
}

} // namespace

TokenDecoder TokenDecoder::fromJson(const nlohmann::json& config, bool byteLevelVocabulary)
{
    // Without a decoder the reference library joins tokens with spaces; only byte-level
    // vocabularies are read that way here (as ByteLevel).
    if (config.is_null() && !byteLevelVocabulary)
        throw TokenizerError("unsupported tokenizer: a character vocabulary without a decoder");
    TokenDecoder result;
    result.m_byteLevel = config.is_null();
    pipeline_json::forEachStep(config, "decoders", "decoder", [&](const std::string& type, const nlohmann::json& step) {
        if (type == "ByteLevel")
            result.m_byteLevel = true;
        else if (type == "ByteFallback")
            result.m_byteFallback = true;
        else if (type == "Replace")
            result.m_replacements.push_back(
                {pipeline_json::literalPattern(step, "Replace decoder"), step.at("content").get<std::string>()});
        else if (type != "Fuse")  // tokens are always joined
            throw TokenizerError("unsupported decoder: " + tokenizer_json::quoted(type));
    });
    if (result.m_byteLevel && (result.m_byteFallback || !result.m_replacements.empty()))
        throw TokenizerError("unsupported decoder: ByteLevel combined with other steps");
    if (result.m_byteLevel != byteLevelVocabulary)
        throw TokenizerError(byteLevelVocabulary ? "unsupported decoder for a byte-level vocabulary (it has no ByteLevel step)"
                                                 : "unsupported decoder: ByteLevel without a byte-level pre-tokenizer");
    return result;
}

std::optional<std::string> TokenDecoder::decode(std::string_view spelling) const
{
    if (m_byteLevel)
        return byte_level::decode(spelling);
    if (m_byteFallback)
        if (const auto byte = fallbackByte(spelling))
            return std::string(1, *byte);
    std::string text(spelling);
    const std::size_t limit = pipeline_json::grownTextLimit(spelling.size());
    for (const Replace& step : m_replacements)
        text = pipeline_json::replaceAll(text, step.pattern, step.content, limit);
    return text;
}

} // namespace qm::runtime
