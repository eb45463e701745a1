/*
 * Checks how planEmbeddedTurn splits a conversation into the parts of one model turn:
 * instructions, history, the new user text with its images, and the tools. The first system text
 * becomes the instructions, the last message becomes the user text, and what lies between becomes
 * history. The model's capabilities decide whether tools travel as prompt text or as native specs,
 * and whether the reply starts inside a thought. The plan is optional, so the tests assert that it
 * exists before reading its fields.
 */
#include "backends/embedded/embedded_turn.h"
#include "backends/embedded/tool_handling.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

AnyToolDefinition tool(const QString& name)
{
    return AnyToolDefinition{name, QStringLiteral("d"), RiskLevel::read, JSONSchema{R"({"type":"object"})"}, {}};
}

Message text(Role role, const QString& body)
{
    return Message::make(role, content::Text{body});
}

TEST(EmbeddedTurnTest, ToolsReachVisionModelsAsTextAndOthersNatively)
{
    const QList<Message> messages{text(Role::system, "Be careful."), text(Role::user, "go")};
    const QList<AnyToolDefinition> tools{tool("read_file")};
    // Taken from the function under OnDeviceTools rather than written out, so these cases fix
    // where the prompt goes and not its wording.
    const std::string toolPrompt = OnDeviceTools::textToolPrompt(tools).toStdString();
    struct Case {
        const char* name;
        QList<ModelCapability> capabilities;
        QList<AnyToolDefinition> tools;
        // A plain string stands for the system text alone; the two-part form keeps the system text
        // and the tool prompt apart.
        std::optional<chat::ChatInstructions> instructions;
        bool nativeTools;
    };
    // An empty capability list is handled like a plain model, so its tools go natively. Without
    // native tools runtimeTools is no array at all, rather than an empty one.
    const Case cases[] = {
        {"vision with tools", {ModelCapability::vision}, tools, chat::ChatInstructions{"Be careful.", toolPrompt}, false},
        {"vision without tools", {ModelCapability::vision}, {}, "Be careful.", false},
        {"plain with tools", {ModelCapability::chat}, tools, "Be careful.", true},
        {"not in the catalog", {}, tools, "Be careful.", true},
    };
    for (const Case& c : cases) {
        const auto turn = planEmbeddedTurn(messages, c.tools, c.capabilities);
        ASSERT_TRUE(turn) << c.name;
        EXPECT_EQ(turn->instructions, c.instructions) << c.name;
        EXPECT_EQ(turn->runtimeTools.is_array(), c.nativeTools) << c.name;
        if (c.nativeTools) {
            EXPECT_EQ(turn->runtimeTools, nlohmann::ordered_json::array({OnDeviceTools::toolSpec(tools[0])})) << c.name;
        }
        EXPECT_FALSE(turn->startsInThink) << c.name;
    }
    EXPECT_TRUE(planEmbeddedTurn(messages, {}, {ModelCapability::reasoning})->startsInThink);
    // A vision model with tools but no system text gets the tool prompt alone.
    EXPECT_EQ(planEmbeddedTurn({text(Role::user, "go")}, tools, {ModelCapability::vision})->instructions,
              chat::ChatInstructions({}, toolPrompt));
}

// Five messages go in and two remain as history: "First." moves to the instructions, "Second." is
// left out, and the tool result at the end becomes the user text although its role is tool.
TEST(EmbeddedTurnTest, TheFirstSystemTextLeadsAndTheLastMessageIsTheUserTurn)
{
    const ToolCall call{"c1", "read_file", R"({"path":"a"})"};
    const QList<Message> messages{
        text(Role::system, "First."),
        text(Role::user, "Read a."),
        text(Role::system, "Second."),
        Message::make(Role::assistant, content::Composite{QStringLiteral("Reading."), QStringLiteral("hidden"), {call}}),
        Message::make(Role::tool, content::ToolResultContent{ToolResult{"c1", false, "contents of a"}}),
    };
    const auto turn = planEmbeddedTurn(messages, {}, {});
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->instructions, "First.");
    ASSERT_EQ(turn->history.size(), 2u);
    EXPECT_EQ(turn->history[0].role, chat::ChatMessage::Role::user);
    EXPECT_EQ(turn->history[1].role, chat::ChatMessage::Role::assistant);
    // An assistant message enters the history as its prompt text, which writes the tool call out
    // as a <tool_call> block, so the model sees its earlier call.
    EXPECT_EQ(turn->history[1].content, messages[3].promptText().toStdString());
    EXPECT_NE(turn->history[1].content.find("<tool_call>"), std::string::npos);
    EXPECT_EQ(turn->userText, "contents of a");
    EXPECT_FALSE(turn->runtimeTools.is_array());

    // A system text alone leaves nothing to answer, so there is no plan. A user message alone
    // gives a plan without instructions.
    EXPECT_FALSE(planEmbeddedTurn({text(Role::system, "Only.")}, {}, {}));
    EXPECT_FALSE(planEmbeddedTurn({text(Role::user, "hi")}, {}, {})->instructions);
}

// The new images keep the order they were attached in, here second before first. The earlier
// message keeps its words in the history.
TEST(EmbeddedTurnTest, OnlyTheNewUserInputCarriesImages)
{
    const QByteArray first("first image"), second("second image");
    const QList<Message> withImages{
        Message::make(Role::user, content::UserInput{"Look at this.", {first}}),
        text(Role::assistant, "I see."),
        Message::make(Role::user, content::UserInput{"And these?", {second, first}}),
    };
    const auto turn = planEmbeddedTurn(withImages, {}, {});
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->images, QList<QByteArray>({second, first}));
    EXPECT_EQ(turn->history[0].content, "Look at this.");
    EXPECT_EQ(turn->userText, "And these?");

    // The images of an earlier message are not brought forward when the last message has none.
    const QList<Message> endsWithText{withImages[0], text(Role::assistant, "I see."), text(Role::user, "More.")};
    EXPECT_TRUE(planEmbeddedTurn(endsWithText, {}, {})->images.isEmpty());
}

} // namespace
} // namespace qm
