/*
 * Exercises the plain value types of the model: how a message turns into prompt text and a token
 * cost, and how enum values are read from text, compared and named. The content tests wrap a
 * content value with messageWith and ask the message for the result. Image costs rest on
 * pngHeader, which builds just the leading bytes of a PNG. The tests share no state, and the
 * tables are checked with EXPECT, so one failing row does not hide the rows after it.
 */
#include "model/conversation.h"
#include "model/model_info.h"
#include "model/tool_types.h"
#include "model/workspace_types.h"

#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

namespace qm {
namespace {

// Gives 29 bytes: 16 for the signature and the start of the header chunk, 8 for width and height,
// and 5 more header bytes. No pixel data follows, so a size can only be read from the header.
QByteArray pngHeader(std::uint32_t width, std::uint32_t height)
{
    // The length is given because the literal holds zero bytes; without it the array would end
    // after the 8 signature bytes.
    QByteArray data("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (const std::uint32_t v : {width, height}) {
        // PNG stores numbers with the highest byte first: 1568 is 0x620 and becomes 00 00 06 20.
        data.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    }
    data.append("\x08\x06\0\0\0", 5);
    return data;
}

Message messageWith(MessageContent content)
{
    return Message::make(Role::user, std::move(content));
}

TEST(ConversationTest, RoleTextIsExactAndCaseSensitive)
{
    EXPECT_EQ(roleFromText(u"assistant"), Role::assistant);
    EXPECT_EQ(roleFromText(u"User"), std::nullopt);
    EXPECT_EQ(roleFromText(u""), std::nullopt);
    for (const Role role : {Role::system, Role::user, Role::assistant, Role::tool})
        EXPECT_EQ(roleFromText(roleText(role)), role);
}

TEST(ConversationTest, PromptTextByContent)
{
    const ToolCall read{"c1", "read_file", R"({"path":"a.txt"})"};
    const ToolCall quoted{"c2", "we\"ird", "{}"};
    const ToolCall badUtf8{"c3", "x", QByteArray("\xff\xfe", 2)};
    const QString readLine = R"(<tool_call>{"name": "read_file", "arguments": {"path":"a.txt"}}</tool_call>)";

    struct Case {
        const char* name;
        MessageContent content;
        QString expected;
    };
    // Arguments go into the line exactly as stored, without a space after the colon, while the
    // name is JSON-escaped. Arguments that are not UTF-8 become {}. In a composite the reasoning
    // is never part of the prompt, an empty text adds no leading line break, and a text that
    // already holds the call markup keeps the calls from being written a second time.
    const std::vector<Case> cases = {
        {"text", content::Text{"hello"}, "hello"},
        {"user input drops images", content::UserInput{"look", {pngHeader(10, 10)}}, "look"},
        {"tool result", content::ToolResultContent{{"c1", false, "out"}}, "out"},
        {"notice is empty", content::Notice{"switched"}, ""},
        {"tool calls", content::ToolCalls{{read, read}}, readLine + "\n" + readLine},
        {"name escaped", content::ToolCalls{{quoted}}, R"(<tool_call>{"name": "we\"ird", "arguments": {}}</tool_call>)"},
        {"non-UTF-8 arguments", content::ToolCalls{{badUtf8}}, R"(<tool_call>{"name": "x", "arguments": {}}</tool_call>)"},
        {"composite text and calls", content::Composite{"Reading.", "thinking", {read}}, "Reading.\n" + readLine},
        {"composite text holding markup", content::Composite{"<tool_call>x</tool_call>", std::nullopt, {read}}, "<tool_call>x</tool_call>"},
        {"composite calls only", content::Composite{std::nullopt, "r", {read}}, readLine},
        {"composite empty text", content::Composite{QString(), std::nullopt, {read}}, readLine},
        {"composite nothing", content::Composite{}, ""},
        {"composite text no calls", content::Composite{"done", std::nullopt, {}}, "done"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageWith(c.content).promptText(), c.expected) << c.name;
}

TEST(ConversationTest, TextTokenCostCountsGraphemes)
{
    struct Case {
        QString text;
        std::int64_t cost;
    };
    // Four characters make one token and the rest is dropped: 7 / 4 gives 1 and 8 / 4 gives 2. The
    // last row is 14 UTF-16 units but 7 visible characters, so counting units would give 3.
    const std::vector<Case> cases = {
        {"", 0},
        {"1234567", 1},
        {"12345678", 2},
        // A family emoji built from several code points is one character: 4 of them cost 1.
        {QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7").repeated(4), 1},
        {QString::fromUtf8("e\xCC\x81").repeated(7), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageWith(content::Text{c.text}).messageTokenCost(), c.cost) << c.text.toStdString();
    // A notice has no prompt text, so it must not use up any of the token budget either.
    EXPECT_EQ(messageWith(content::Notice{"a long notice text"}).messageTokenCost(), 0);
}

// Texts of simple characters are counted without the boundary finder; the count must be the one
// the finder gives, around line breaks, controls and the first combining mark.
TEST(ConversationTest, GraphemeCountAgreesWithTheBoundaryFinder)
{
    const auto finderCount = [](const QString& text) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        std::int64_t count = 0;
        // The finder starts at position 0, so each successful step ends exactly one grapheme; -1
        // means the end was passed.
        while (finder.toNextBoundary() != -1)
            ++count;
        return count;
    };
    // The pair \r\n is one grapheme but \n\r is two, so the 50 pairs with a final \r count 51.
    // U+02FF and U+0300 stand on either side of the point where combining marks begin.
    const QList<QString> texts = {
        "a", "\r\n", "\n\r", "\r\r\n\n", "line\r\nline\rline\n", QString("\r\n").repeated(50) + "\r",
        "tab\tbell\x07\x7f", QString::fromUtf16(u"soft\u00adhyphen \u00e9\u02ff"),
        QString::fromUtf16(u"\u02ff\u0300"), QString::fromUtf16(u"e\u0301"), QString::fromUtf16(u"\r\u0301"),
        QString::fromUtf16(u"\u00ff\u0100\u01c4 \u0250\u02b0"), QString::fromUtf16(u"\U0001F600 x"),
        QString::fromUtf16(u"\u1100\u1161"), QString::fromUtf16(u"\u00a0\u2028\u200d"),
        QString(1, QChar(0)) + "after a NUL",
    };
    for (const QString& text : texts)
        EXPECT_EQ(graphemeCount(text), finderCount(text)) << text.toStdString();
}

TEST(ConversationTest, ImageTokenCost)
{
    struct Case {
        const char* name;
        QByteArray data;
        std::int64_t cost;
    };
    // Changing the first byte breaks the PNG signature while the size fields stay valid, so the
    // fallback cost must come from the signature check.
    QByteArray jpeg = pngHeader(100, 100);
    jpeg[0] = '\xFF';
    // The expected costs fit squares of 28 pixels, rounded up on each side: 1568x1000 is 56 * 36 =
    // 2016 and 113x112 is 5 * 4 = 20. Results are kept between 16 and 6400. A size that is zero,
    // too large or unreadable costs a flat 1600; 23 bytes lack the last byte of the height.
    const std::vector<Case> cases = {
        {"1568x1000", pngHeader(1568, 1000), 2016},
        {"1568x1568", pngHeader(1568, 1568), 3136},
        {"10x10 raised to 16", pngHeader(10, 10), 16},
        {"113x112", pngHeader(113, 112), 20},
        {"4000x4000 capped", pngHeader(4000, 4000), 6400},
        {"100000x1", pngHeader(100000, 1), 3572},
        {"width 0", pngHeader(0, 10), 1600},
        {"width above limit", pngHeader(100001, 10), 1600},
        {"huge height", pngHeader(10, 0xFFFFFFFF), 1600},
        {"jpeg", jpeg, 1600},
        {"empty", QByteArray(), 1600},
        {"23 bytes", pngHeader(10, 10).left(23), 1600},
    };
    for (const Case& c : cases)
        EXPECT_EQ(imageTokenCost(c.data), c.cost) << c.name;

    // Text and images add up: 4 / 4 + 2 * 2016 = 4033.
    EXPECT_EQ(messageWith(content::UserInput{"abcd", {pngHeader(1568, 1000), pngHeader(1568, 1000)}}).messageTokenCost(), 4033);
    EXPECT_EQ(messageWith(content::UserInput{"abcdefgh", {}}).messageTokenCost(), 2);
}

TEST(ConversationTest, StatusAndDecisionEquality)
{
    EXPECT_EQ(AgentStatus::idle(), AgentStatus::idle());
    EXPECT_NE(AgentStatus::error("a"), AgentStatus::error("b"));
    EXPECT_EQ(AgentStatus::error("a"), AgentStatus::error("a"));
    EXPECT_NE(AgentStatus::streaming(), AgentStatus::awaitingApproval());
    EXPECT_NE(ApprovalDecision::deny("x"), ApprovalDecision::deny());
}

TEST(ValueTypesTest, ApprovalRequestsCompareById)
{
    const QUuid id = QUuid::createUuid();
    // The two requests share the id and differ in call, risk and payload, yet must be equal. The
    // copy differs in the id alone and must not be.
    const ToolApprovalRequest a{id, {"c1", "write_file", "{}"}, RiskLevel::write, DiffPayload{"a", "", "x"}};
    const ToolApprovalRequest b{id, {"c2", "run_command", "{}"}, RiskLevel::execute, std::nullopt};
    ToolApprovalRequest c = a;
    c.id = QUuid::createUuid();
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(ValueTypesTest, RawValues)
{
    EXPECT_EQ(modelCapabilityFromText(u"vision"), ModelCapability::vision);
    EXPECT_EQ(modelCapabilityFromText(u"Vision"), std::nullopt);
    EXPECT_EQ(gitStatusFromText(u"?"), GitStatus::untracked);
    EXPECT_EQ(gitStatusFromText(u"m"), std::nullopt);
    EXPECT_EQ(gitStatusText(GitStatus::modified), "M");
    EXPECT_EQ(riskLevelFromText(u"destructive"), RiskLevel::destructive);
    EXPECT_EQ(riskLevelFromText(u"Read"), std::nullopt);
}

TEST(ValueTypesTest, SupportsVision)
{
    ModelInfo info;
    EXPECT_FALSE(info.supportsVision());
    info.capabilities = {ModelCapability::chat, ModelCapability::tools, ModelCapability::vision};
    EXPECT_TRUE(info.supportsVision());
}

TEST(ValueTypesTest, DerivedBackendID)
{
    using Kind = DiscoveredBackend::Kind;
    struct Case {
        Kind kind;
        QString host;
        int port;
        QString expected;
    };
    // Only the ollama kind has its own prefix; the others share "serve". Host and port are joined
    // unchanged, so an IPv6 host gets no brackets and port -5 leaves two hyphens in a row.
    const std::vector<Case> cases = {
        {Kind::ollama, "localhost", 11434, "ollama-localhost-11434"},
        {Kind::lmStudio, "localhost", 1234, "serve-localhost-1234"},
        {Kind::sablewrenServe, "studio.local", 8080, "serve-studio.local-8080"},
        {Kind::manual, "::1", 8000, "serve-::1-8000"},
        {Kind::manual, "h", -5, "serve-h--5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DiscoveredBackend::make(c.kind, c.host, c.port, true).derivedBackendID(), c.expected);
    // The id is new for each discovery, even with equal input, so it cannot stand in for the
    // derived one, which follows from kind, host and port.
    EXPECT_NE(DiscoveredBackend::make(Kind::manual, "h", 1, false).id, DiscoveredBackend::make(Kind::manual, "h", 1, false).id);
}

} // namespace
} // namespace qm
