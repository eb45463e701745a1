#include "runtime/text/tokenizer/normalizer.h"

#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/json_errors.h"
#include "runtime/text/tokenizer/nfc.h"
#include "runtime/text/tokenizer/pipeline_json.h"

namespace qm::runtime {

Normalizer Normalizer::fromJson(const nlohmann::json& config)
{
    Normalizer result;
    pipeline_json::forEachStep(config, "normalizers", "normalizer", [&](const std::string& type, const nlohmann::json& step) {
        if (type == "NFC")
            result.m_steps.push_back({Step::Kind::Nfc, {}, {}});
        else if (type == "Replace")
            result.m_steps.push_back({Step::Kind::Replace, pipeline_json::literalPattern(step, "Replace normalizer"),
                                      step.at("content").get<std::string>()});
        else if (type == "Prepend")
            result.m_steps.push_back({Step::Kind::Prepend, {}, step.at("prepend").get<std::string>()});
        else
            throw TokenizerError("unsupported normalizer: " + tokenizer_json::quoted(type));
    });
    return result;
}

std::string Normalizer::apply(std::string_view text) const
{
    std::string current(text);
    const std::size_t limit = pipeline_json::grownTextLimit(text.size());
    for (const Step& step : m_steps) {
        switch (step.kind) {
        case Step::Kind::Nfc:
            current = toNfc(current);
            break;
        case Step::Kind::Replace:
            current = pipeline_json::replaceAll(current, step.pattern, step.content, limit);
            break;
        case Step::Kind::Prepend:
            // Only non-empty text gets the prefix.
            if (!current.empty()) {
                pipeline_json::checkGrownText(current.size() + step.content.size(), limit);
                current.insert(0, step.content);
            }
            break;
        }
    }
    return current;
}

} // namespace qm::runtime
