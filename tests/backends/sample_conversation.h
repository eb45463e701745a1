/*
 * Supplies fixed input for backend tests: a conversation, two tools and a generation config. The
 * streaming tests pass all three to a backend together, and one of them compares the resulting
 * request body with a stored file byte for byte. A change here that reaches the request therefore
 * needs the same change in that file.
 */
#pragma once

#include "model/conversation.h"
#include "model/tool_types.h"

namespace qm::test {

// A conversation that touches every kind of message content the wire format sends.
inline QList<Message> sampleConversation()
{
    // The eight-byte PNG signature plus four characters gives 12, and six characters give 14
    // below. The lengths are written by hand and must follow any change to the literals.
    const QByteArray png1("\x89PNG\r\n\x1a\n-one", 12);
    const QByteArray png2("\x89PNG\r\n\x1a\n-two/+", 14);
    // Results refer to calls by id: call_1 and call_2 are answered, while call_3 and call_4 are
    // not. The arguments of call_3 are two bytes that are not valid UTF-8, and call_4 comes with
    // neither text nor reasoning.
    return {
        Message::make(Role::system, content::Text{"You are a coding agent. Quote \"this\" \\ and / that."}),
        Message::make(Role::user, content::UserInput{"Make the page look like these", {png1, png2}}),
        Message::make(Role::assistant,
                      content::Composite{QStringLiteral("Let me look first. \u00e9\u4e2d\U0001F600"),
                                         QStringLiteral("secret reasoning, never sent"),
                                         {ToolCall{"call_1", "read_file", R"({"path":"index.html"})"},
                                          ToolCall{"call_2", "list_directory", "{}"}}}),
        Message::make(Role::tool, content::ToolResultContent{ToolResult{"call_1", false, "<html>\n</html>\n"}}),
        Message::make(Role::user, content::ToolResultContent{ToolResult{"call_2", true, "Error: no such folder"}}),
        Message::make(Role::assistant, content::ToolCalls{{ToolCall{"call_3", "write_file", QByteArray("\xff\xfe", 2)}}}),
        Message::make(Role::assistant, content::Composite{std::nullopt, std::nullopt,
                                                          {ToolCall{"call_4", "run_command", R"({"command":"ls"})"}}}),
        Message::make(Role::assistant, content::Notice{"Switched model"}),
        Message::make(Role::user, content::UserInput{"thanks", {}}),
    };
}

// Two tools: one whose schema keys are deliberately not in alphabetical order, one with a
// schema that is not JSON.
inline QList<AnyToolDefinition> sampleTools()
{
    AnyToolDefinition write;
    write.name = "write_file";
    write.description = "Write a file.";
    write.riskLevel = RiskLevel::write;
    write.schema.raw = R"({"type":"object","properties":{"path":{"type":"string","description":"Where"},)"
                       R"("content":{"type":"string"}},"required":["path","content"],"additionalProperties":false})";
    // Its risk level is left at the default.
    AnyToolDefinition broken;
    broken.name = "broken";
    broken.description = "Schema is not JSON.";
    broken.schema.raw = "{not json";
    return {write, broken};
}

// Settings not assigned here keep their defaults.
inline GenerationConfig sampleConfig()
{
    GenerationConfig config;
    config.model = "qwen2.5-coder";
    config.maxTokens = 512;
    config.stop = {"</s>"};
    return config;
}

} // namespace qm::test
