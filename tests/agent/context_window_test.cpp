#include "loop_fixture.h"

#include "agent/context_window.h"
#include "agent/loop_texts.h"
#include "agent/system_prompt.h"

#include <QFile>

#include <limits>

namespace qmtest {
namespace {

QString golden(const char* name)
{
    QFile file(QStringLiteral(QM_TEST_DATA_DIR "/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

TEST(SystemPromptTest, MatchesTheGoldenFilesByteForByte)
{
    EXPECT_EQ(buildSystemPrompt(QStringLiteral("/home/ada/projects/site")).toUtf8(),
              golden("system_prompt_project.txt").toUtf8());
    EXPECT_EQ(buildSystemPrompt(QString()).toUtf8(), golden("system_prompt_no_project.txt").toUtf8());
}

Message userText(const QString& text) { return Message::make(Role::user, content::Text{text}); }

TEST(ContextWindowTest, SeedingSkipsSystemMessagesAndNoticesAndHappensOnce)
{
    ContextWindow window;
    const QList<Message> history{Message::make(Role::system, content::Text{QStringLiteral("old prompt")}),
                                 userText(QStringLiteral("hi")),
                                 Message::make(Role::system, content::Notice{QStringLiteral("Now using X")}),
                                 Message::make(Role::assistant, content::Text{QStringLiteral("hello")})};
    window.seed(systemPromptMessage(QStringLiteral("/p")), history);
    ASSERT_EQ(window.messages().size(), 3);
    EXPECT_TRUE(textOf(window.messages()[0]).startsWith(QStringLiteral("You are Quillmoor")));
    EXPECT_EQ(textOf(window.messages()[1]), QStringLiteral("hi"));
    window.seed(systemPromptMessage(QStringLiteral("/q")), {userText(QStringLiteral("more"))});
    EXPECT_EQ(window.messages().size(), 3);
}

TEST(ContextWindowTest, CompactionKeepsSystemMessagesANoteAndTheLastTwenty)
{
    ContextWindow window;
    window.append(systemPromptMessage(QString()));
    for (int i = 0; i < 25; ++i)
        window.append(userText(QString::number(i)));
    const auto first = window.compact();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->before, 25);
    EXPECT_EQ(first->kept, 20);
    ASSERT_EQ(window.messages().size(), 22);
    EXPECT_EQ(textOf(window.messages()[1]), loop_texts::kTrimNote);
    EXPECT_EQ(textOf(window.messages()[2]), QStringLiteral("5"));
    for (int i = 0; i < 5; ++i)
        window.append(userText(QStringLiteral("x")));
    ASSERT_TRUE(window.compact().has_value());
    EXPECT_EQ(window.messages().size(), 23); // prompt, two notes, twenty
    EXPECT_EQ(textOf(window.messages()[2]), loop_texts::kTrimNote);
}

TEST(ContextWindowTest, TwentyOtherMessagesAreNeverTrimmed)
{
    ContextWindow window;
    window.append(systemPromptMessage(QString()));
    for (int i = 0; i < 20; ++i)
        window.append(userText(QString::number(i)));
    EXPECT_FALSE(window.compact().has_value());
}

TEST(ContextWindowTest, ResultsWhoseCallWasTrimmedAreDropped)
{
    ContextWindow window;
    window.append(systemPromptMessage(QString()));
    for (int i = 0; i < 19; ++i)
        window.append(userText(QString::number(i)));
    content::Composite turn;
    turn.toolCalls = {ToolCall{QStringLiteral("a"), QStringLiteral("read_file"), "{}"},
                      ToolCall{QStringLiteral("b"), QStringLiteral("read_file"), "{}"}};
    window.append(Message::make(Role::assistant, turn));
    window.append(Message::make(Role::tool, content::ToolResultContent{{QStringLiteral("a"), false, QStringLiteral("A")}}));
    window.append(userText(QStringLiteral("corrective")));
    window.append(Message::make(Role::tool, content::ToolResultContent{{QStringLiteral("b"), false, QStringLiteral("B")}}));
    for (int i = 0; i < 17; ++i)
        window.append(userText(QStringLiteral("later")));
    // The last twenty begin with the first result; its assistant turn is trimmed away.
    const auto compaction = window.compact();
    ASSERT_TRUE(compaction.has_value());
    EXPECT_EQ(compaction->kept, 18);
    for (const Message& message : window.messages())
        EXPECT_NE(message.role, Role::tool);
}

class CompactionTest : public LoopFixture {};

TEST_F(CompactionTest, ThresholdIsStrictlyAboveAndUsesReportedUsage)
{
    for (const std::int64_t used : {5734, 5735}) {
        QList<Reply> replies;
        for (int i = 0; i < 24; ++i)
            replies << callsReply({{QStringLiteral("read_file"), QStringLiteral(R"({"path":"%1"})").arg(i)}});
        replies.last() = {Step::usage(used, 0), Step::done()}; // an empty reply: nudged, then one more call
        replies << textReply(QStringLiteral("Done."));
        auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
        makeLoop(replies, {read});
        delegate.events.clear();
        run();
        EXPECT_TRUE(delegate.events.contains(QStringLiteral("tokens:%1/8192").arg(used)));
        const QList<Message> last = backend->lastRequest();
        const bool trimmed = textOf(last[1]) == loop_texts::kTrimNote;
        EXPECT_EQ(trimmed, used == 5735) << used;
        if (trimmed) {
            EXPECT_EQ(last.size(), 22);
        }
    }
}

// Figures from a broken server neither overflow nor count: the sum is capped, negatives are not
// taken.
TEST_F(CompactionTest, AbsurdUsageFiguresAreCappedOrIgnored)
{
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::int64_t prompt;
        std::int64_t completion;
        QString reported; // the "used:" event, or empty when none
    };
    const std::vector<Case> cases = {
        {"both at the largest value", most, most, QStringLiteral("used:%1").arg(most)},
        {"sum one past the largest", most, 1, QStringLiteral("used:%1").arg(most)},
        {"negative prompt", -5, 10, {}},
        {"negative completion", 10, std::numeric_limits<std::int64_t>::min(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeLoop({{Step::text(QStringLiteral("Hi.")), Step::usage(c.prompt, c.completion), Step::done()}}, {});
        delegate.events.clear();
        run();
        QStringList used;
        for (const QString& event : delegate.events)
            if (event.startsWith(QStringLiteral("used:")))
                used << event;
        EXPECT_EQ(used, c.reported.isEmpty() ? QStringList{} : QStringList{c.reported});
    }
}

} // namespace
} // namespace qmtest
