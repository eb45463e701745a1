/*
 * Checks what the model is given to read: the system prompt, the window of messages behind each
 * request, and the point at which old messages are trimmed. The first tests fix single rules of
 * seeding and compaction with small counts. A larger one then runs many conversation shapes
 * through compact() and compares the window with expectedAfterCompaction(), a slow and plain
 * statement of the same rule, and the running token estimate with a full recount. The last two go
 * through the whole loop, where the usage reported by the server decides whether a trim happens
 * and absurd figures must do no harm.
 */
#include "loop_fixture.h"

#include "agent/context_window.h"
#include "agent/loop_texts.h"
#include "agent/system_prompt.h"

#include <QFile>

#include <algorithm>
#include <functional>

#include <limits>

namespace qmtest {
namespace {

QString golden(const char* name)
{
    QFile file(QStringLiteral(QM_TEST_DATA_DIR "/") + QString::fromLatin1(name));
    // Opened without text mode and read untrimmed, so line endings and a final newline count in
    // the comparison. A file that cannot be opened fails here, and the test goes on with an empty
    // string.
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
    // Of the four history messages the system text and the notice are left out, so the window
    // holds the new prompt, "hi" and "hello".
    window.seed(systemPromptMessage(QStringLiteral("/p")), history);
    ASSERT_EQ(window.messages().size(), 3);
    EXPECT_TRUE(textOf(window.messages()[0]).startsWith(QStringLiteral("You are Quillmoor")));
    EXPECT_EQ(textOf(window.messages()[1]), QStringLiteral("hi"));
    // A window that has been seeded ignores a second seed altogether: neither the other prompt nor
    // "more" gets in.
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
    // The count leaves out the system prompt: 25 others before, 20 after. Messages 0 to 4 go, so
    // the window is prompt, note and "5" to "24", 22 in all.
    EXPECT_EQ(first->before, 25);
    EXPECT_EQ(first->kept, 20);
    ASSERT_EQ(window.messages().size(), 22);
    EXPECT_EQ(textOf(window.messages()[1]), loop_texts::kTrimNote);
    EXPECT_EQ(textOf(window.messages()[2]), QStringLiteral("5"));
    // Five more bring the others back to 25, enough for a second trim. The first note is a system
    // message and therefore stays, so the notes add up.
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
    // Twenty others plus the prompt make 21 messages, yet nothing is trimmed, because only the
    // others are counted.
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
    // One turn with two calls, answered by two results with a user message between them. Together
    // with the 19 before it, this turn makes up the 20 messages that are trimmed.
    content::Composite turn;
    turn.toolCalls = {ToolCall{QStringLiteral("a"), QStringLiteral("read_file"), "{}"},
                      ToolCall{QStringLiteral("b"), QStringLiteral("read_file"), "{}"}};
    window.append(Message::make(Role::assistant, turn));
    window.append(Message::make(Role::tool, content::ToolResultContent{{QStringLiteral("a"), false, QStringLiteral("A")}}));
    window.append(userText(QStringLiteral("corrective")));
    window.append(Message::make(Role::tool, content::ToolResultContent{{QStringLiteral("b"), false, QStringLiteral("B")}}));
    // The window now has 40 others, and the last twenty are both results, the corrective message
    // and these 17. Both results lose their call, which leaves 18.
    for (int i = 0; i < 17; ++i)
        window.append(userText(QStringLiteral("later")));
    // The last twenty begin with the first result; its assistant turn is trimmed away.
    const auto compaction = window.compact();
    ASSERT_TRUE(compaction.has_value());
    EXPECT_EQ(compaction->kept, 18);
    for (const Message& message : window.messages())
        EXPECT_NE(message.role, Role::tool);
}

// A message's id, or a null id for any trim note (a new note's id cannot be known beforehand).
QUuid idOf(const Message& message)
{
    return message.role == Role::system && textOf(message) == loop_texts::kTrimNote ? QUuid() : message.id;
}

// What a compaction keeps, written out plainly: the system messages, a note, then the last twenty
// others without the tool results whose call went with the older ones.
QList<QUuid> expectedAfterCompaction(const QList<Message>& window)
{
    QList<QUuid> system;
    QList<Message> others;
    for (const Message& message : window) {
        if (message.role == Role::system)
            system << idOf(message);
        else
            others << message;
    }
    // With 25 others the tail starts at index 5. The result means something only when there are
    // more than twenty, so the caller uses it only after a trim took place.
    const QList<Message> tail = others.mid(others.size() - ContextWindow::kKeptMessages);
    // System messages come first in their own order, even those that stood in the middle of the
    // conversation, and the new note follows the older ones.
    QList<QUuid> kept = system;
    kept << QUuid(); // the new note
    for (const Message& message : tail) {
        const auto* result = std::get_if<content::ToolResultContent>(&message.content);
        // A message that is not a tool result always stays. A result stays only if some message in
        // the tail carries a call with its id; a call among the older messages does not help.
        const bool answered = !result || std::any_of(tail.begin(), tail.end(), [&](const Message& m) {
            const auto* calls = std::get_if<content::ToolCalls>(&m.content);
            const auto* composite = std::get_if<content::Composite>(&m.content);
            // Calls sit in one of two content types, alone or beside text in a composite. Other
            // content gives an empty list, which matches nothing.
            const QList<ToolCall> list = calls ? calls->calls : composite ? composite->toolCalls : QList<ToolCall>{};
            return std::any_of(list.begin(), list.end(), [&](const ToolCall& c) { return c.id == result->result.callID; });
        });
        if (answered)
            kept << message.id;
    }
    return kept;
}

Message toolCall(const QString& id, const QString& arguments = QStringLiteral("{}"))
{
    return Message::make(Role::assistant, content::ToolCalls{{ToolCall{id, QStringLiteral("read_file"), arguments.toUtf8()}}});
}

Message toolResult(const QString& id, const QString& text)
{
    return Message::make(Role::tool, content::ToolResultContent{{id, false, text}});
}

// Conversations of every shape a long session makes; each is compacted twice (with messages added
// between), and after every step the window must hold what the plain rule keeps and its estimate
// must equal a fresh count of what it holds.
TEST(ContextWindowTest, CompactionSelectionAndEstimateOnConversationsOfEveryShape)
{
    const QByteArray png = [] {
        // Lengths are given because the header contains zero bytes, where a constructor that takes
        // only the pointer would stop. What follows the header is filler, so this is no picture
        // that could be decoded.
        QByteArray data("\x89PNG\r\n\x1a\n", 8);
        data += QByteArray("\0\0\0\x0dIHDR\0\0\x06\x40\0\0\x03\xe8", 16); // 1600 x 1000
        return data + QByteArray(100, 'p');
    }();
    struct Case {
        const char* name;
        // The size is a lower bound, as some shapes add several messages at a time: pairs asked
        // for 19 give 20, and groups of four asked for 57 give 60.
        std::function<QList<Message>(int)> history; // n: the size to make
    };
    const std::vector<Case> cases = {
        {"plain talk", [](int n) {
             QList<Message> h;
             for (int i = 0; i < n; ++i)
                 h << Message::make(i % 2 ? Role::assistant : Role::user, content::Text{QString(i % 7 + 1, u'w')});
             return h;
         }},
        {"call and result pairs", [](int n) {
             QList<Message> h;
             // Result lengths run from 0 to 49 characters, so an empty result is among them.
             for (int i = 0; h.size() < n; ++i)
                 h << toolCall(QString::number(i)) << toolResult(QString::number(i), QString(i % 50, u'r'));
             return h;
         }},
        {"several calls answered apart", [](int n) {
             QList<Message> h;
             for (int i = 0; h.size() < n; ++i) {
                 content::Composite turn{QStringLiteral("two reads"), std::nullopt,
                                         {ToolCall{QStringLiteral("a%1").arg(i), QStringLiteral("read_file"), "{}"},
                                          ToolCall{QStringLiteral("b%1").arg(i), QStringLiteral("read_file"), "{}"}}};
                 h << Message::make(Role::assistant, turn) << toolResult(QStringLiteral("a%1").arg(i), QStringLiteral("A"))
                   << userText(QStringLiteral("corrective")) << toolResult(QStringLiteral("b%1").arg(i), QStringLiteral("B"));
             }
             return h;
         }},
        {"results without calls", [](int n) {
             QList<Message> h;
             // No result here has a call, so a trim drops the whole tail and leaves just the
             // prompt and the note. The seven messages added afterwards are then too few for a
             // second trim.
             for (int i = 0; i < n; ++i)
                 h << toolResult(QString::number(i), QStringLiteral("orphan"));
             return h;
         }},
        {"screenshots and huge pastes", [png](int n) {
             QList<Message> h;
             for (int i = 0; i < n; ++i) {
                 // Index 0 and every fifth message carry two images, and 11, 22, 33 and so on are
                 // pastes of 300,000 letters. The text in between has five UTF-16 units, four code
                 // points and three visible characters, so ways of counting that agree on plain
                 // text differ here.
                 if (i % 5 == 0)
                     h << Message::make(Role::user, content::UserInput{QStringLiteral("look"), {png, png}});
                 else if (i % 11 == 0)
                     h << userText(QString(300000, u'\u00e9'));
                 else
                     h << Message::make(Role::assistant, content::Text{QStringLiteral("e\u0301 \U0001F600")});
             }
             return h;
         }},
        {"system messages and notices inside", [](int n) {
             QList<Message> h;
             for (int i = 0; i < n; ++i) {
                 // Seeding skips the system messages made here. Those that reach the window come
                 // from the seven steps appended after each round, where step 0 gives an "old
                 // note" and the other six give pairs, 13 messages in all.
                 if (i % 9 == 0)
                     h << Message::make(Role::system, content::Text{QStringLiteral("old note")});
                 else if (i % 13 == 0)
                     h << Message::make(Role::system, content::Notice{QStringLiteral("Now using X")});
                 else
                     h << toolCall(QString::number(i)) << toolResult(QString::number(i), QStringLiteral("r"));
             }
             return h;
         }},
    };
    const auto freshCount = [](const ContextWindow& window) {
        // The reference for the estimate: the cost of each message now in the window, added up
        // from nothing.
        std::int64_t total = 0;
        for (const Message& message : window.messages())
            total += message.messageTokenCost();
        return total;
    };
    const auto idsOf = [](const ContextWindow& window) {
        QList<QUuid> ids;
        for (const Message& message : window.messages())
            ids << idOf(message);
        return ids;
    };
    for (const Case& c : cases) {
        // The sizes lie close around the limit of twenty, where 21 is the first to be trimmed in
        // shapes that make exactly n messages, and then go well past it.
        for (const int size : {19, 20, 21, 22, 57, 400}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << size << " messages");
            ContextWindow window;
            window.seed(systemPromptMessage(QStringLiteral("/p")), c.history(size));
            // Odd sizes ask for the estimate before the first trim, so a total already counted
            // must be corrected by it. Even sizes ask only afterwards. Both ways have to agree
            // with the recount.
            if (size % 2)
                EXPECT_EQ(window.estimatedTokens(), freshCount(window)); // counted before the trim, or not
            for (int round = 0; round < 2; ++round) {
                const QList<Message> before = window.messages();
                // Worked out before compact() changes the window. When nothing is trimmed, as with
                // 19 plain messages in the first round, only the size is compared.
                const QList<QUuid> expected = expectedAfterCompaction(before);
                if (window.compact())
                    EXPECT_EQ(idsOf(window), expected);
                else
                    EXPECT_EQ(window.messages().size(), before.size());
                EXPECT_EQ(window.estimatedTokens(), freshCount(window));
                for (const Message& message : c.history(7))
                    window.append(message);
                EXPECT_EQ(window.estimatedTokens(), freshCount(window));
            }
        }
    }
}

class CompactionTest : public LoopFixture {};

TEST_F(CompactionTest, ThresholdIsStrictlyAboveAndUsesReportedUsage)
{
    // Two figures either side of the limit: 5734 of 8192 is just under 70 percent and 5735 just
    // over. Only the second may lead to a trim.
    for (const std::int64_t used : {5734, 5735}) {
        QList<Reply> replies;
        for (int i = 0; i < 24; ++i)
            replies << callsReply({{QStringLiteral("read_file"), QStringLiteral(R"({"path":"%1"})").arg(i)}});
        // Takes the place of the last read, so 23 reads come before it. Their 46 calls and results
        // are far more than twenty messages, which means that only the usage figure can hold back
        // a trim.
        replies.last() = {Step::usage(used, 0), Step::done()}; // an empty reply: nudged, then one more call
        replies << textReply(QStringLiteral("Done."));
        auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
        makeLoop(replies, {read});
        delegate.events.clear();
        run();
        EXPECT_TRUE(delegate.events.contains(QStringLiteral("tokens:%1/8192").arg(used)));
        const QList<Message> last = backend->lastRequest();
        // The note stands right after the prompt, so the second message of the final request tells
        // whether a trim took place. If so, the request is prompt, note and twenty others.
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
    // The largest value plus 1 is the smallest sum that overflows. A prompt of -5 with a
    // completion of 10 would add up to a believable 5, so each figure has to be tested by itself
    // and not just the sum.
    const std::vector<Case> cases = {
        {"both at the largest value", most, most, QStringLiteral("used:%1").arg(most)},
        {"sum one past the largest", most, 1, QStringLiteral("used:%1").arg(most)},
        {"negative prompt", -5, 10, {}},
        {"negative completion", 10, std::numeric_limits<std::int64_t>::min(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeLoop({{Step::text(QStringLiteral("Hi.")), Step::usage(c.prompt, c.completion), Step::done()}}, {});
        // The delegate is shared by all cases, so events left from the one before would be counted
        // again.
        delegate.events.clear();
        run();
        QStringList used;
        for (const QString& event : delegate.events)
            if (event.startsWith(QStringLiteral("used:")))
                used << event;
        // The whole list is compared, so a good case must report exactly once and a refused one
        // not at all.
        EXPECT_EQ(used, c.reported.isEmpty() ? QStringList{} : QStringList{c.reported});
    }
}

} // namespace
} // namespace qmtest
