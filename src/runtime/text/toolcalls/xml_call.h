#pragma once

#include "runtime/text/toolcalls/tool_call_parser.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::runtime {

// The calls of one <tool_call> block in the XML form; empty when the block is malformed.
std::vector<ParsedToolCall> parseXmlToolCalls(std::string_view inner, const nlohmann::ordered_json& tools);

// The JSON text of a parameter value written as plain text, converted to the schema's type
// ("string", "integer", "number", "boolean", "object", "array", or a list of them). Values that
// do not fit the type stay strings.
std::string convertParameterValue(const std::string& value, const nlohmann::ordered_json& schemaType);

// JSON text of a Python literal (as Python's repr() writes lists, dicts, True, None, 'text');
// nullopt when the text is not one.
std::optional<std::string> pythonLiteralToJson(std::string_view text);

} // namespace qm::runtime
