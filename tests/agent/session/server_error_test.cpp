// A model server that reports a failure: the run ends with the error status and the server's own
// message, shown in the transcript, and the loop neither nudges nor calls the model again.
#include "session_fixture.h"

#include "backends/scripted_http_server.h"
#include "backends/serve_backend.h"

namespace qmtest {
namespace {

using qm::test::RecordedRequest;
using qm::test::ScriptedHttpServer;
using HttpReply = qm::test::Reply;

using ServerErrorTest = SessionFixture;

TEST_F(ServerErrorTest, TheRunEndsWithTheServersMessageAndNoNudges)
{
    const QByteArray hello = R"(data: {"choices":[{"delta":{"content":"Hel"}}]})" "\n\n";
    struct Case {
        const char* name;
        HttpReply reply;
        QString status;
        QString streamed; // the reply's text before the failure
    };
    // A server caught in a loop: new tool calls without end, the connection kept open.
    HttpReply flood = HttpReply::eventStream().chunk(hello);
    for (int call = 0; call < 10'000; ++call) {
        flood.chunk(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":)" + QByteArray::number(call) +
                    R"(,"id":"c","function":{"name":"run_command","arguments":"{}"}}]}}]})" "\n\n");
    }
    flood.stall();
    const Case cases[] = {
        {"an error line before [DONE]",
         HttpReply::eventStream()
             .chunk(R"(error: {"code":400,"message":"the request exceeds the available context size","type":"exceed_context_size_error"})"
                    "\n\n")
             .chunk("data: [DONE]\n\n")
             .endChunks(),
         "The model server reported an error: the request exceeds the available context size"},
        {"an event with a top-level error object",
         HttpReply::eventStream()
             .chunk(hello + R"(data: {"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit"}})" "\n\n")
             .chunk("data: [DONE]\n\n")
             .endChunks(),
         "The model server reported an error: Rate limit reached", "Hel"},
        {"a flood of tool calls", flood,
         QStringLiteral("The model server's answer could not be read: it asks for more than %1 tool calls in one reply")
             .arg(kMaxToolCallsPerReply),
         "Hel"},
        {"a rejected request",
         HttpReply::status(500, R"({"error":{"code":500,"message":"tools param requires --jinja flag","type":"server_error"}})"),
         "The model server did not accept the request (HTTP status 500): tools param requires --jinja flag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const RecordedRequest&) { return c.reply; });
        auto backend = std::make_shared<ServeBackend>(QStringLiteral("serve-test"), QStringLiteral("Test"), server.url(),
                                                      std::nullopt);
        auto session = makeSession(backend);
        session->send(QStringLiteral("Summarise the project."));
        ASSERT_TRUE(waitForRunEnd(*session));

        EXPECT_EQ(session->status(), AgentStatus::error(c.status));
        EXPECT_EQ(server.requests().size(), 1) << "the loop called the model again";
        // The transcript ends with what was streamed before the failure and the reason; the store
        // keeps the user message alone.
        const QList<Message> rows = session->messages();
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_EQ(rowText(rows.last()), QStringLiteral("Something went wrong: ") + c.status);
        EXPECT_EQ(rows.last().role, Role::assistant);
        EXPECT_EQ(rows.size(), c.streamed.isEmpty() ? 2 : 3);
        if (!c.streamed.isEmpty())
            EXPECT_EQ(rowText(rows[1]), c.streamed);
        EXPECT_EQ(storedMessages(session->storedSession().id).size(), 1);
    }
}

} // namespace
} // namespace qmtest
