// A reply streamed by a model server over HTTP reaches the session whole and in order while the
// GUI thread is busy, and a stop mid-stream lets nothing more through.
#include "loop_fixture.h"

#include "backends/scripted_http_server.h"
#include "backends/serve_backend.h"

#include <thread>

namespace qmtest {
namespace {

using namespace std::chrono_literals;
using HttpReply = qm::test::Reply;
using qm::test::ScriptedHttpServer;

// Wraps a delta in one server-sent event, closed by the blank line. The delta `{"content":"a"}`
// becomes `data: {"choices":[{"index":0,"delta":{"content":"a"}}]}`. It is pasted in as it stands,
// so it must already be valid JSON.
QByteArray event(const QByteArray& delta)
{
    return R"(data: {"choices":[{"index":0,"delta":)" + delta + "}]}\n\n";
}

// The number makes each piece unlike the others, so a lost, doubled or swapped one shows up. The
// text needs no JSON escaping.
QString piece(int i) { return QStringLiteral("p%1 ").arg(i); }

// Keeps the GUI thread busy for 3 ms of every 5 while it lives.
class BusyGuiThread {
public:
    BusyGuiThread()
    {
        m_timer.setInterval(5);
        // The timer belongs to the thread that builds this object and fires from its event loop,
        // so the sleep blocks the very thread that takes the reports.
        QObject::connect(&m_timer, &QTimer::timeout, [] { std::this_thread::sleep_for(3ms); });
        m_timer.start();
    }

private:
    QTimer m_timer;
};

class StreamedReportsTest : public LoopFixture {
protected:
    void makeServerLoop(ScriptedHttpServer& server)
    {
        gui = std::make_shared<GuiExecutor>();
        AgentLoopServices services;
        services.backend = std::make_shared<ServeBackend>(QStringLiteral("serve-test"), QStringLiteral("Test"),
                                                          server.url(), std::nullopt);
        auto registry = std::make_shared<ToolRegistry>();
        registry->add(scriptedTool(QStringLiteral("write_file"), RiskLevel::read).definition); // runs without asking
        services.tools = registry;
        services.gui = gui;
        loop = std::make_unique<AgentLoop>(services, AgentLoopSettings{}, project.path(), QStringLiteral("test-model"));
        loop->setDelegate(&delegate);
    }
};

TEST_F(StreamedReportsTest, EveryPieceArrivesInOrderWhileTheGuiThreadIsBusy)
{
    constexpr int kTexts = 3000;
    constexpr int kFragments = 5000;
    HttpReply first = HttpReply::eventStream();
    // The reasoning comes inside the content, and its closing tag is in a later event. It must
    // still be reported as "reasoning:plan", apart from the text and without the tags.
    first.chunk(event(R"({"content":"<think>plan"})"));
    first.chunk(event(R"({"content":"</think>"})"));
    QString arguments;
    for (int i = 0; i < kTexts; ++i)
        first.chunk(event(R"({"content":")" + piece(i).toUtf8() + R"("})"));
    // Only this fragment has the id and the name. The later ones carry nothing but index 0 and a
    // piece of the arguments, so the index is what ties them to this call.
    first.chunk(event(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"write_file","arguments":""}}]})"));
    for (int i = 0; i < kFragments; ++i) {
        arguments += piece(i);
        first.chunk(event(R"({"tool_calls":[{"index":0,"function":{"arguments":")" + piece(i).toUtf8() + R"("}}]})"));
    }
    // 100 prompt and 50 completion tokens make the "used:150" expected below. The list of choices
    // is empty, so the event adds nothing to the message.
    first.chunk(R"(data: {"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":50}})" "\n\n");
    first.chunk("data: [DONE]\n\n").endChunks();
    int requests = 0;
    ScriptedHttpServer server([&](const auto&) {
        // The tool call in the first reply makes the loop ask again with the tool's result. The
        // second reply has no tool call, which ends the run.
        if (requests++ == 0)
            return first;
        return HttpReply::eventStream().chunk(event(R"({"content":"end"})")).chunk("data: [DONE]\n\n").endChunks();
    });
    makeServerLoop(server);
    BusyGuiThread busy;
    run();

    // The first turn's reports: commit, reasoning, every text piece, activity, tokens, then the turn.
    const qsizetype start = delegate.events.indexOf(QStringLiteral("commit"));
    const qsizetype end = delegate.events.indexOf(QStringLiteral("persist:assistant"));
    ASSERT_GE(start, 0);
    ASSERT_GT(end, start);
    // Both ends are included: item 0 is the commit, item 1 the reasoning, and items 2 to 3001 are
    // the text pieces.
    const QStringList turn = delegate.events.mid(start, end - start + 1);
    ASSERT_EQ(turn.value(1), QStringLiteral("reasoning:plan"));
    for (int i = 0; i < kTexts; ++i)
        ASSERT_EQ(turn.value(2 + i), QStringLiteral("text:") + piece(i)) << i;
    const QStringList after = turn.mid(2 + kTexts);
    ASSERT_GE(after.size(), 3);
    // Stops two short, since the last two items are the token count and the stored turn. How many
    // activity reports there are is left open; at least one is required above.
    for (qsizetype i = 0; i + 2 < after.size(); ++i)
        EXPECT_EQ(after[i], QStringLiteral("activity")) << i;
    EXPECT_EQ(after[after.size() - 2], QStringLiteral("used:150"));

    const auto& composite = std::get<content::Composite>(delegate.persisted.value(1).content);
    ASSERT_EQ(composite.toolCalls.size(), 1);
    EXPECT_EQ(composite.toolCalls[0].arguments, arguments.toUtf8());
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
    EXPECT_FALSE(delegate.offGuiThread);
}

TEST_F(StreamedReportsTest, AStopMidStreamLetsNoLaterPieceThroughAndEndsTheTransfer)
{
    constexpr int kTexts = 5000;
    constexpr int kStopAt = 40;
    HttpReply reply = HttpReply::eventStream();
    for (int i = 0; i < kTexts; ++i)
        reply.chunk(event(R"({"content":")" + piece(i).toUtf8() + R"("})"));
    reply.stall(); // the model goes on thinking until the transfer is abandoned
    ScriptedHttpServer server([&](const auto&) { return reply; });
    makeServerLoop(server);
    delegate.onStreamedText = [this](const QString& delta) {
        // The stop comes from inside the report of piece 40, so that piece itself has been
        // delivered. The expected text is therefore pieces 0 to 40, 41 in all, with thousands
        // still to come.
        if (delta == piece(kStopAt))
            cancel.cancel();
    };
    BusyGuiThread busy;
    run();

    QString expected;
    for (int i = 0; i <= kStopAt; ++i)
        expected += piece(i);
    EXPECT_EQ(delegate.streamedText, expected);
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
    EXPECT_EQ(delegate.persisted.size(), 1); // the user message; the stopped turn is dropped
    // The scripted reply ends in a stall, so this waits for the client's side to drop the
    // connection.
    EXPECT_TRUE(server.waitForDisconnects(1));
}

} // namespace
} // namespace qmtest
