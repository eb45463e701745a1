#pragma once

#include "runtime/text/toolcalls/tool_call_parser.h"

#include <optional>
#include <string_view>

namespace qm::runtime {

// The delimiter Gemma's call syntax puts around strings (and around keys in nested objects).
inline constexpr std::string_view kGemmaQuote = "<|\"|>";

// One call written as call:NAME{key:value,...}, where strings are <|"|>text<|"|>, keys are bare
// (or quoted), and numbers, true, false, None/null, [lists] and {objects} are written as such.
// The arguments become JSON object text; nullopt when the text is not such a call.
std::optional<ParsedToolCall> parseGemmaToolCall(std::string_view text);

} // namespace qm::runtime
