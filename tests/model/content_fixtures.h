#pragma once

#include "model/conversation.h"
#include "model/message_json.h"

#include <string>

namespace qmtest {

// Readable text of a content value for failure messages.
inline std::string describe(const qm::MessageContent& content)
{
    return qm::toJson(content).dump();
}

// Tool calls used across the JSON tests: plain, with a quotation mark and a slash, and with
// arguments that are not UTF-8.
inline qm::ToolCall readCall() { return {"call_1", "read_file", R"({"path":"src/a.txt"})"}; }
inline qm::ToolCall oddCall() { return {"c\"2", "we/ird", QByteArray(R"({"k": "ü/\n"})")}; }
inline qm::ToolCall binaryCall() { return {"c3", "x", QByteArray("\xff\xfe{", 3)}; }

} // namespace qmtest
