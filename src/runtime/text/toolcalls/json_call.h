#pragma once

#include "runtime/text/toolcalls/tool_call_parser.h"

#include <optional>
#include <string_view>

namespace qm::runtime {

// A call written as {"name": ..., "arguments": {...}}. The arguments text is the object's raw
// bytes as the model wrote them (or the content of a string holding an object). nullopt when
// the text is not such an object.
std::optional<ParsedToolCall> parseJsonToolCall(std::string_view text);

// The raw text of a top-level member's value in a valid JSON object (its last value when the
// member is written twice); nullopt when absent.
std::optional<std::string_view> rawMemberValue(std::string_view object, std::string_view key);

} // namespace qm::runtime
