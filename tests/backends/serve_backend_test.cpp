/*
 * Runs the serve and Ollama backends over real local connections against a scripted server and
 * checks what they send and what they make of the answers. A typical test scripts a reply, builds
 * a backend for the server's address, starts a stream or a listing, and compares the chunks or the
 * error with exact expectations. Streams are read to their end by a collecting helper, so chunks
 * delivered before a failure are checked along with the failure. Stalls are tested with limits of
 * one second, other failures with the default limits. Several tests also wait for the server to
 * see the connection close, which shows that an abandoned transfer really stopped.
 */
#include "backends/ollama_backend.h"
#include "backends/serve_backend.h"
#include "backends/serve_error.h"
#include "backends/wire_format.h"

#include "backend_test_support.h"
#include "sample_conversation.h"
#include "scripted_http_server.h"

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace qm {
namespace {

using test::Reply;
using test::ScriptedHttpServer;
using namespace std::chrono_literals;

// The blank line made by the second line break is what ends an event in an event stream.
QByteArray event(const QByteArray& json)
{
    return "data: " + json + "\n\n";
}

// The text goes into the JSON unescaped, so it must not hold quotes, backslashes or line breaks.
// This also lets tests place raw bytes, such as invalid UTF-8, inside an otherwise valid event.
QByteArray contentEvent(const QByteArray& text)
{
    return event(R"({"id":"x","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" + text +
                 R"("},"finish_reason":null}]})");
}

// The reply used by several tests: reasoning, text, two tool calls in fragments, usage, "[DONE]".
const QByteArray kFullReply =
    event(R"({"choices":[{"delta":{"role":"assistant","content":"<think>Look at "}}]})") +
    contentEvent("the page</think>Sure \xc3\xa9\xe4\xb8\xad") + contentEvent(", one moment.") +
    event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read_","arguments":""}}]}}]})") +
    event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"file","arguments":"{\"path\":"}}]}}]})") +
    event(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"write_file","arguments":"{\"path\":\"b\"}"}}]}}]})") +
    event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.html\"}"}}]}}]})") +
    event(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
    event(R"({"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":42,"total_tokens":162}})") +
    "data: [DONE]\n\n";

// The four "progress" entries match the four events with tool-call fragments. The calls themselves
// come out only at the end, after the usage and in index order: call 0 joins "read_" and "file"
// into its name and its argument pieces into one object, although a fragment of call 1 arrives in
// between.
const QStringList kFullReplyChunks{
    "reasoning:Look at ",
    "reasoning:the page",
    QString::fromUtf8("text:Sure \xc3\xa9\xe4\xb8\xad"),
    "text:, one moment.",
    "progress",
    "progress",
    "progress",
    "progress",
    "usage:120/42",
    R"(tool:0|call_a|read_file|{"path":"a.html"})",
    R"(tool:1|call_b|write_file|{"path":"b"})",
    "done",
};

// Limits for tests that prove a stall is caught. Everything else runs with the product's own
// limits, which a slow machine never meets: a reply that is meant to fail otherwise fails with
// another error than the timeout, so waiting for the timeout still shows up as a failure.
ServeTimeouts shortTimeouts()
{
    // The stalled-listing test expects a message that says "1 second", so the listing limit and
    // that text must change together.
    ServeTimeouts timeouts;
    timeouts.availability = 1s;
    timeouts.stream = 1s;
    timeouts.listing = 1s;
    return timeouts;
}

// Without a token the backend is built with none, and without timeouts it uses its default limits.
std::unique_ptr<ServeBackend> backendFor(const ScriptedHttpServer& server, std::optional<QString> token = std::nullopt,
                                         ServeTimeouts timeouts = {})
{
    return std::make_unique<ServeBackend>("serve-test", "Test", server.url(), std::move(token), timeouts);
}

std::unique_ptr<ServeBackend> stallingBackendFor(const ScriptedHttpServer& server)
{
    return backendFor(server, std::nullopt, shortTimeouts());
}

// Every stream started here sends the same conversation, tools and settings, so the tests differ
// only in how the server answers.
ChunkStream sampleStream(ModelBackend& backend)
{
    return backend.stream(test::sampleConversation(), test::sampleTools(), test::sampleConfig());
}

// A port on which nothing listens.
quint16 closedPort()
{
    // Port 0 lets the system pick a free port. The number is read before the local server is
    // destroyed on return, and that destruction is what closes the port.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

TEST(ServeBackendStreamTest, RequestMatchesTheGoldenFileAndCarriesTheToken)
{
    // The shortest reply that counts as complete, because this test is about the request and not
    // the answer.
    ScriptedHttpServer server([](const auto&) { return Reply::eventStream().chunk("data: [DONE]\n\n").endChunks(); });
    auto backend = backendFor(server, QString("s3cret"));
    auto stream = sampleStream(*backend);
    EXPECT_EQ(test::collect(stream).chunks, QStringList({"done"}));

    // Guards the first() below, which needs a non-empty list.
    ASSERT_EQ(server.requests().size(), 1);
    const test::RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer s3cret");
    // The comparison covers key order and spacing too. Only the stored file is trimmed, so a line
    // break at its end does no harm while stray space in the request still fails.
    EXPECT_EQ(request.body, test::testData("chat_request.json").trimmed());
}

TEST(ServeBackendStreamTest, ReplySplitAtAnyByteYieldsTheRightChunks)
{
    // Pieces of one byte cut every multi-byte character and every line ending apart. The sizes 3
    // and 7 move the cuts to other places within events.
    for (const qsizetype pieceSize : {1, 3, 7}) {
        QByteArray body = kFullReply;
        if (pieceSize == 3)
            body.replace("\n", "\r\n"); // a server that ends its lines with CRLF
        // The one-millisecond gap between pieces makes it likely that they reach the client as
        // separate reads and not joined into one.
        ScriptedHttpServer server([&](const auto&) { return Reply::eventStream().chunks(body, pieceSize, 1).endChunks(); });
        ServeBackend backend("serve-test", "Test", server.url(), std::nullopt);
        auto stream = sampleStream(backend);
        const test::Collected collected = test::collect(stream);
        EXPECT_FALSE(collected.error) << "pieces of " << pieceSize;
        EXPECT_EQ(collected.chunks, kFullReplyChunks) << "pieces of " << pieceSize;
    }
}

TEST(ServeBackendStreamTest, HowAStreamEnds)
{
    // Endings map to two error types: badStatus and unreadable to ServeError, transport and
    // timedOut to ServerConnectionError. A normal ending has no error, whether or not "done" was
    // delivered.
    enum class Ending { normal, badStatus, transport, timedOut, unreadable };
    struct Case {
        const char* name;
        Reply reply;
        QStringList chunks;
        Ending ending;
        int status = 0;
    };
    // A server that streams one line without end, far past what a reply line may hold.
    Reply endlessLine = Reply::eventStream().chunk(contentEvent("Hel"));
    // Forty of these make 40 MiB without a line break. The stall after them keeps the connection
    // open, so the failure cannot come from the server closing it.
    const QByteArray megabyte(1 << 20, 'x');
    for (int i = 0; i < 40; ++i)
        endlessLine.chunk(megabyte);
    endlessLine.stall();
    // The literal is split before "b" because a hex escape takes in every hex digit that follows,
    // and "b" is one.
    const QByteArray chinese = contentEvent("a\xe4\xb8\xad" "b");
    // Rows with broken chunk framing write this head themselves, since the reply builder's chunk
    // function produces only correct framing.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray hel = contentEvent("Hel");
    // Gives the bytes of a correct chunk, so that a good chunk and a malformed one can go out in
    // the same write.
    const auto chunkOf = [](const QByteArray& bytes) {
        return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
    };
    // A text event followed by the full reply from its first tool-call event on. The stall row
    // cuts this before the second fragment, which leaves the text and one fragment, hence
    // "text:Hel" and a single "progress".
    const QByteArray partial = contentEvent("Hel") + kFullReply.mid(kFullReply.indexOf("data: {\"choices\":[{\"delta\":{\"tool_calls\""));
    // The rows separate replies that stop early but are well formed, which end normally without
    // "done", from transfers that break, which must report an error after the chunks already
    // delivered. An event cut in the middle never yields a chunk, so the row that breaks inside
    // its first event expects none.
    const Case cases[] = {
        {"missing [DONE] ends normally without tool calls or done",
         Reply::eventStream().chunk(contentEvent("Hel") + contentEvent("lo")).endChunks(), {"text:Hel", "text:lo"},
         Ending::normal},
        {"status 401 ends with badStatus and nothing before", Reply::status(401, R"({"error":"no"})"), {},
         Ending::badStatus, 401},
        {"status 500 with an event body is not read", Reply::eventStream(500).chunk(kFullReply).endChunks(), {},
         Ending::badStatus, 500},
        {"a status 200 JSON body that is neither events nor an error is no reply",
         Reply::status(200, R"({"choices":[]})"), {}, Ending::unreadable},
        {"a whole answer from a server that ignores streaming is no reply, not an empty one",
         Reply::status(200, R"({"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"}}]})"),
         {}, Ending::unreadable},
        {"events that all lack the space after data: are no reply, not an empty one",
         Reply::eventStream().chunk("data:" + contentEvent("Hel").mid(6) + "data:[DONE]\n\n").endChunks(), {},
         Ending::unreadable},
        {"undecodable event between good ones is skipped",
         Reply::eventStream().chunk(contentEvent("a") + "data: {\"choices\":[{]}\n\n" + contentEvent("b") +
                                    "data: [DONE]\n\n").endChunks(),
         {"text:a", "text:b", "done"}, Ending::normal},
        {"abrupt close mid-body fails after the delivered chunks",
         Reply()
             .send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 4000\r\n\r\n" +
                   contentEvent("Hel") + "data: {\"cho")
             .close(),
         {"text:Hel"}, Ending::transport},
        {"a byte that is not UTF-8 becomes a replacement character, not a lost event",
         Reply::eventStream().chunk(contentEvent("a\xff" "b") + "data: [DONE]\n\n").endChunks(),
         {QString::fromUtf8("text:a\xef\xbf\xbd" "b"), "done"}, Ending::normal},
        {"a status 200 web page is no reply",
         Reply::status(200, "<!DOCTYPE html>\n<html><body>Sign in to the proxy</body></html>\n", "text/html"), {},
         Ending::unreadable},
        {"comments and blank lines alone end normally", Reply::eventStream().chunk(": ping\n\n: ping\n\n").endChunks(),
         {}, Ending::normal},
        {"a server that accepts and never answers fails with the timeout", Reply().stall(), {}, Ending::timedOut},
        {"a line without end past the limit fails without waiting for the timeout", endlessLine, {"text:Hel"},
         Ending::unreadable},
        {"stall past the timeout fails after the delivered chunks",
         Reply::eventStream().chunk(partial.left(partial.indexOf("data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\""))).stall(),
         {"text:Hel", "progress"}, Ending::timedOut},
        // Transfers that break as real servers and proxies break them read whole or fail clearly,
        // never as a shorter reply that looks complete.
        {"a character split across two writes", Reply::eventStream().chunk(chinese.left(chinese.indexOf('\xb8'))).pause(30)
             .chunk(chinese.mid(chinese.indexOf('\xb8')) + "data: [DONE]\n\n").endChunks(),
         {QString::fromUtf8("text:a\xe4\xb8\xad" "b"), "done"}, Ending::normal},
        {"lines ended by a lone CR, cut between CR and the next line",
         Reply::eventStream().chunk(contentEvent("a").replace('\n', '\r')).pause(20)
             .chunk(contentEvent("b").replace('\n', '\r') + "data: [DONE]\r").endChunks(),
         {"text:a", "text:b", "done"}, Ending::normal},
        {"headers and then never a body", Reply::eventStream().stall(), {}, Ending::timedOut},
        {"a chunked body closed in the middle of an event",
         Reply::eventStream().chunk(hel + "data: {\"choices\":[{\"delta\":{\"con").close(), {"text:Hel"},
         Ending::transport},
        {"a chunk size larger than what follows, cut inside an event",
         Reply().send(head + chunkOf(hel) + "ffff\r\n" + hel.left(20)).close(), {"text:Hel"}, Ending::transport},
        {"a chunk size that is no number, inside an event",
         Reply().send(head + chunkOf(hel.left(20)) + "zz\r\n" + hel.mid(20) + "\r\n").close(), {}, Ending::transport},
    };
    // Created before the first transfer so that a Qt warning from any of the cases is collected.
    test::QtMessages messages;
    // Every server lives to the end: closing one just after an abort (a timeout, an unreadable
    // body) can meet Qt's own network thread before it has taken the abort, which Qt then reports
    // as a second error on the reply.
    std::vector<std::unique_ptr<ScriptedHttpServer>> servers;
    for (const Case& c : cases) {
        // The script refers to the case instead of copying it. That works because the table is
        // declared before the servers and so outlives them.
        const ScriptedHttpServer& server =
            *servers.emplace_back(std::make_unique<ScriptedHttpServer>([&c](const auto&) { return c.reply; }));
        // Only the rows that expect a timeout get the one-second limits. With them elsewhere, a
        // slow machine could turn another ending into a timeout.
        auto backend = c.ending == Ending::timedOut ? stallingBackendFor(server) : backendFor(server);
        auto stream = sampleStream(*backend);
        const test::Collected collected = test::collect(stream);
        EXPECT_EQ(collected.chunks, c.chunks) << c.name;
        switch (c.ending) {
        case Ending::normal:
            EXPECT_FALSE(collected.error) << c.name;
            break;
        case Ending::badStatus: {
            const auto* error = collected.errorAs<ServeError>();
            // The pointer is null when the error is missing or of another type. The assertion then
            // leaves the whole test, so later rows are not run.
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->kind(), ServeError::Kind::badStatus) << c.name;
            EXPECT_EQ(error->status(), c.status) << c.name;
            break;
        }
        case Ending::unreadable: {
            const auto* error = collected.errorAs<ServeError>();
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->kind(), ServeError::Kind::decodingFailed) << c.name;
            // Only the opening words are compared, because the detail after them differs from row
            // to row.
            EXPECT_TRUE(QString::fromUtf8(error->what()).startsWith("The model server's answer could not be read: "))
                << error->what();
            break;
        }
        case Ending::transport:
        case Ending::timedOut: {
            const auto* error = collected.errorAs<ServerConnectionError>();
            ASSERT_TRUE(error) << c.name;
            // Both endings share one error type, so the kind is what tells a server that went
            // silent from a connection that broke.
            EXPECT_EQ(error->kind(), c.ending == Ending::timedOut ? NetworkFailure::Kind::timedOut
                                                                  : NetworkFailure::Kind::transport)
                << c.name << ": " << error->what();
            break;
        }
        }
    }
    // Gives Qt's network thread time to take the last abort before its server goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The servers close before the messages are checked, so warnings caused by the closing count
    // too.
    servers.clear();
    EXPECT_EQ(messages.containing("must only be called once"), QStringList()) << "a transfer was aborted twice";
}

// Events of tool-call fragments for the indices [first, last), `perEvent` to an event.
QByteArray toolCallFlood(std::size_t first, std::size_t last, std::size_t perEvent)
{
    // The range is half open and the last event may be shorter: 0 to 120 with 50 to an event gives
    // the indices 0-49, 50-99 and 100-119. Every fragment has its own index, so each one starts a
    // new call.
    QByteArray body;
    for (std::size_t start = first; start < last; start += perEvent) {
        QByteArray fragments;
        for (std::size_t index = start; index < std::min(last, start + perEvent); ++index) {
            fragments += (fragments.isEmpty() ? "" : ",") + QByteArray(R"({"index":)") + QByteArray::number(index) +
                         R"(,"function":{"name":"read_file","arguments":"{}"}})";
        }
        // The closing brackets end, in order, the call list, the delta, the choice, the list of
        // choices and the event object.
        body += event(R"({"choices":[{"delta":{"tool_calls":[)" + fragments + "]}}]}");
    }
    return body;
}

TEST(ServeBackendStreamTest, AReplyMayCarryOnlySoManyToolCallsAndBytes)
{
    // At the limit every call comes through.
    {
        // Exactly the permitted number of calls, so a limit that is off by one fails here.
        ScriptedHttpServer server([](const auto&) {
            return Reply::eventStream().chunk(toolCallFlood(0, kMaxToolCallsPerReply, 50) + "data: [DONE]\n\n").endChunks();
        });
        auto backend = backendFor(server);
        auto stream = sampleStream(*backend);
        const test::Collected collected = test::collect(stream);
        EXPECT_FALSE(collected.error);
        // Counting entries that contain "tool:" leaves out the "progress" entries the fragments
        // also produce.
        EXPECT_EQ(collected.chunks.filter("tool:").size(), qsizetype(kMaxToolCallsPerReply));
        EXPECT_EQ(collected.chunks.last(), "done");
    }
    // Past it the reply fails at once, after the text it already delivered, also when the server
    // goes on sending and keeps the connection open.
    Reply callFlood = Reply::eventStream().chunk(contentEvent("Hel"));
    // Twenty rounds of 10,000 add up to 200,000 calls with distinct indices, in events of 1,000.
    for (std::size_t first = 0; first < 200'000; first += 10'000)
        callFlood.chunk(toolCallFlood(first, first + 10'000, 1000));
    Reply byteFlood = Reply::eventStream().chunk(contentEvent("Hel")); // one call's arguments without end
    const QByteArray megabyte(1 << 20, 'a');
    // The loop includes its upper bound and so sends one megabyte more than the limit. With a
    // limit of 8 MB, for example, it would run nine times.
    for (std::size_t megabytes = 0; megabytes <= (kMaxToolCallBytesPerReply >> 20); ++megabytes) {
        byteFlood.chunk(event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"write_file","arguments":")" +
                              megabyte + R"("}}]}}]})"));
    }
    // The stall is added to each flood before it is copied into the table. The server thus never
    // ends the reply, and only the limit can.
    const std::pair<Reply, QString> floods[] = {
        {callFlood.stall(), QStringLiteral("it asks for more than %1 tool calls in one reply").arg(kMaxToolCallsPerReply)},
        {byteFlood.stall(), QStringLiteral("its tool calls carry more than %1 MB").arg(kMaxToolCallBytesPerReply >> 20)},
    };
    for (const auto& [reply, what] : floods) {
        SCOPED_TRACE(what.toStdString());
        ScriptedHttpServer server([&reply](const auto&) { return reply; });
        auto backend = backendFor(server);
        auto stream = sampleStream(*backend);
        const test::Collected collected = test::collect(stream);
        EXPECT_EQ(collected.chunks.first(), "text:Hel");
        // Calls received before the limit was passed are not delivered either; the reply fails as
        // a whole.
        EXPECT_TRUE(collected.chunks.filter("tool:").isEmpty());
        const auto* error = collected.errorAs<ServeError>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ServeError::Kind::decodingFailed);
        EXPECT_EQ(QString::fromUtf8(error->what()), QStringLiteral("The model server's answer could not be read: ") + what);
        // The script never closes the connection, so a disconnect must come from the client.
        EXPECT_TRUE(server.waitForDisconnects(1)) << "the transfer was not abandoned"; // and the server may go
    }
}

// A server that streams text or reasoning without end fails the reply once it runs past the limit,
// after what it delivered, instead of filling the memory.
TEST(ServeBackendStreamTest, AReplysTextMayRunOnlySoLong)
{
    // The floods below send one of these more than the limit allows, after a short first event
    // whose chunk must still arrive.
    const QByteArray megabyte(1 << 20, 'a');
    // The second flood opens a think block and never closes it, so all its megabytes count as
    // reasoning. The limit and its message are the same for both.
    const struct {
        const char* name;
        QByteArray start;
        const char* firstChunk;
    } floods[] = {{"text", contentEvent("Hel"), "text:Hel"}, {"reasoning", contentEvent("<think>Hmm"), "reasoning:Hmm"}};
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        Reply reply = Reply::eventStream().chunk(flood.start);
        for (std::size_t megabytes = 0; megabytes <= (kMaxTextBytesPerReply >> 20); ++megabytes)
            reply.chunk(contentEvent(megabyte));
        // The reply ends properly, so passing the limit is the only thing that can make it fail.
        reply.chunk("data: [DONE]\n\n").endChunks();
        ScriptedHttpServer server([&reply](const auto&) { return reply; });
        auto backend = backendFor(server);
        auto stream = sampleStream(*backend);
        const test::Collected collected = test::collect(stream);
        // Keeps first() from being called on an empty list if nothing was delivered.
        ASSERT_FALSE(collected.chunks.isEmpty());
        EXPECT_EQ(collected.chunks.first(), flood.firstChunk);
        const auto* error = collected.errorAs<ServeError>();
        ASSERT_TRUE(error);
        EXPECT_EQ(QString::fromUtf8(error->what()),
                  QStringLiteral("The model server's answer could not be read: its text runs past %1 MB")
                      .arg(kMaxTextBytesPerReply >> 20));
    }
}

// A compressed reply reads as the plain one; one that cannot be unpacked, because it is damaged or
// because it unpacks to far more than was sent, fails the reply and the listing instead of passing
// for a complete answer.
TEST(ServeBackendStreamTest, CompressedAnswersUnpackOrFailClearly)
{
    const QByteArray reply = contentEvent("Hel") + contentEvent("lo") + "data: [DONE]\n\n";
    // The declared length is that of the packed bytes, so the transfer is complete as far as HTTP
    // is concerned and only the unpacking is tested.
    ScriptedHttpServer plain([&](const auto&) { return Reply::deflated(Reply::deflate(reply), "text/event-stream"); });
    auto plainBackend = backendFor(plain);
    auto plainStream = sampleStream(*plainBackend);
    const test::Collected unpacked = test::collect(plainStream);
    EXPECT_FALSE(unpacked.error);
    EXPECT_EQ(unpacked.chunks, QStringList({"text:Hel", "text:lo", "done"}));

    const char* const message =
        "The server's compressed answer could not be unpacked: it is damaged, or it unpacks to far more than was sent.";
    // The damaged reply keeps the first half of these bytes and adds 32 bytes of 0xff. The other
    // broken reply is a valid stream in which 64 MiB of line breaks pack into very little, so it
    // tests the growth limit and not damage.
    const QByteArray packed = Reply::deflate(reply);
    const Reply broken[] = {
        Reply::deflated(packed.left(packed.size() / 2) + QByteArray(32, '\xff')),
        Reply::deflated(Reply::deflate(contentEvent("Hel") + QByteArray(64 << 20, '\n'))),
    };
    for (const Reply& answer : broken) {
        // The same body answers the stream and the listing, since both must refuse it with the
        // same message.
        ScriptedHttpServer server([&](const auto&) { return answer; });
        auto backend = backendFor(server);
        auto stream = sampleStream(*backend);
        const test::Collected collected = test::collect(stream);
        const auto* error = collected.errorAs<ServerConnectionError>();
        ASSERT_TRUE(error) << "a reply that could not be unpacked passed for a complete one";
        EXPECT_STREQ(error->what(), message);
        try {
            backend->listModels().result();
            // Reached only when no exception was thrown, which would mean that the broken body was
            // accepted.
            ADD_FAILURE() << "a listing that could not be unpacked was read";
        } catch (const ServerConnectionError& listingError) {
            EXPECT_STREQ(listingError.what(), message);
        }
    }
}

// Failures the server reports reach the caller with the server's own message, and no reply is
// aborted after it ended.
TEST(ServeBackendStreamTest, ServerErrorsCarryTheServersMessage)
{
    // The expected status is 200 where the server reports its error inside a successful answer,
    // and the HTTP error code where it rejects the request.
    struct Case {
        const char* name;
        Reply reply;
        QStringList chunks;
        ServeError::Kind kind;
        int status;
        QString message;
    };
    // With its tags this is 20,013 bytes. Two rows declare ten times that length and then stall,
    // so a client that read the page to its end would never finish.
    const QByteArray longBody = "<html>" + QByteArray(20000, 'x') + "</html>";
    // Messages are cut to 300 characters plus an ellipsis: "<html>" takes 6, which leaves 294 of
    // the filler. White space is collapsed first, so a body on several lines becomes one line.
    const Case cases[] = {
        {"an error line ends the reply before [DONE]",
         Reply::eventStream()
             .chunk(contentEvent("Hel") +
                    R"(error: {"code":400,"message":"the request exceeds the available context size","type":"exceed_context_size_error"})"
                    "\n\n" + "data: [DONE]\n\n")
             .endChunks(),
         {"text:Hel"}, ServeError::Kind::serverReported, 200, "the request exceeds the available context size"},
        {"an error line holding an error object, without a space",
         Reply::eventStream().chunk("error:{\"error\":{\"message\":\"model not loaded\"}}\n\n").endChunks(), {},
         ServeError::Kind::serverReported, 200, "model not loaded"},
        {"an error line that is not JSON", Reply::eventStream().chunk("error: out of memory\r\n\r\n").endChunks(), {},
         ServeError::Kind::serverReported, 200, "out of memory"},
        {"an event with a top-level error object",
         Reply::eventStream()
             .chunk(contentEvent("a") + event(R"({"error":{"message":"Rate limit reached","type":"requests"}})") +
                    contentEvent("b") + "data: [DONE]\n\n")
             .endChunks(),
         {"text:a"}, ServeError::Kind::serverReported, 200, "Rate limit reached"},
        {"an event whose error is a text, beside choices",
         Reply::eventStream().chunk(event(R"({"choices":[{"delta":{"content":"x"}}],"error":"overloaded"})")).endChunks(), {},
         ServeError::Kind::serverReported, 200, "overloaded"},
        {"an error object without a message is shown as it is",
         Reply::eventStream().chunk(event(R"({"error":{"code":503}})")).endChunks(), {}, ServeError::Kind::serverReported,
         200, R"({"code":503})"},
        {"a rejected request with an error object",
         Reply::status(400, R"({"error":{"code":400,"message":"tools param requires --jinja flag","type":"invalid_request_error"}})"),
         {}, ServeError::Kind::badStatus, 400, "tools param requires --jinja flag"},
        {"a rejected request with a top-level message", Reply::status(404, R"({"message":"model 'm' not found"})"), {},
         ServeError::Kind::badStatus, 404, "model 'm' not found"},
        {"a rejected request with a text body on several lines",
         Reply::status(502, "Bad Gateway\r\n\r\n  upstream\tclosed\n", "text/plain"), {}, ServeError::Kind::badStatus,
         502, "Bad Gateway upstream closed"},
        {"a rejected request without a body", Reply::status(503), {}, ServeError::Kind::badStatus, 503, ""},
        {"a rate limit with a time to wait carries the server's message",
         Reply()
             .send("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\nContent-Type: application/json\r\n"
                   "Content-Length: 48\r\nConnection: close\r\n\r\n{\"error\":{\"message\":\"Rate limit reached for m\"}}")
             .close(),
         {}, ServeError::Kind::badStatus, 429, "Rate limit reached for m"},
        {"a long error page is read only at its start and cut",
         Reply().send("HTTP/1.1 413 Scripted\r\nContent-Length: " + QByteArray::number(longBody.size() * 10) + "\r\n\r\n" + longBody).stall(),
         {}, ServeError::Kind::badStatus, 413, "<html>" + QString(294, 'x') + QChar(0x2026)},
        {"an authentication failure with a long page", Reply::status(401, longBody, "text/html"), {},
         ServeError::Kind::badStatus, 401, "<html>" + QString(294, 'x') + QChar(0x2026)},
        {"an authentication failure", Reply::status(401, R"({"error":{"message":"Invalid API key"}})"), {},
         ServeError::Kind::badStatus, 401, "Invalid API key"},
        {"a missing route with a long page",
         Reply().send("HTTP/1.1 404 Scripted\r\nContent-Length: " + QByteArray::number(longBody.size() * 10) + "\r\n\r\n" + longBody).stall(),
         {}, ServeError::Kind::badStatus, 404, "<html>" + QString(294, 'x') + QChar(0x2026)},
        {"a status 200 answer that is a plain error object",
         Reply::status(200, "{\n  \"error\": {\"message\": \"model 'm' is not loaded\"}\n}\n"), {},
         ServeError::Kind::serverReported, 200, "model 'm' is not loaded"},
        {"an event-stream answer with an error status is not parsed",
         Reply::eventStream(500).chunk(kFullReply).endChunks(), {}, ServeError::Kind::badStatus, 500,
         QString::fromUtf8(kFullReply).simplified().left(300) + QChar(0x2026)},
    };
    test::QtMessages messages;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const auto&) { return c.reply; });
        // Long timeouts: an error page is not read to its end, nor waited for.
        ServeBackend backend("serve-test", "Test", server.url(), std::nullopt);
        // The stream is started after the server and backend and declared last, so it is destroyed
        // before both.
        auto stream = sampleStream(backend);
        const test::Collected collected = test::collect(stream);
        EXPECT_EQ(collected.chunks, c.chunks);
        const auto* error = collected.errorAs<ServeError>();
        // Without an error of this type there is nothing to compare, and the checks below would
        // use a null pointer.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->status(), c.status);
        EXPECT_EQ(error->serverMessage(), c.message);
        // A description ends with the server's message when there is one and with a full stop when
        // there is none, as for the 503 without a body.
        EXPECT_TRUE(QString::fromUtf8(error->what()).endsWith(c.message.isEmpty() ? QStringLiteral(".") : c.message))
            << error->what();
    }
    EXPECT_EQ(messages.containing("must only be called once"), QStringList());
}

TEST(ServeErrorTest, ServerMessageOfABody)
{
    // Used to place the 300-unit cut in the middle of a character.
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80"); // two UTF-16 units
    struct Case {
        QByteArray body;
        QString message;
    };
    // The last two rows surround the cut. After 299 letters the emoji would end at unit 301, so it
    // is dropped whole and not split; after 298 it ends exactly at 300 and stays, and the ellipsis
    // stands for the "b". Elsewhere, an error that is null gives way to the top-level message, and
    // an object without a usable message is shown as it is.
    const Case cases[] = {
        {R"({"error":null,"message":"busy"})", "busy"},
        {R"({"error":{"message":7}})", R"({"message":7})"},
        {R"([{"message":"not an object"}])", R"([{"message":"not an object"}])"},
        {R"({"detail":"Not Found"})", R"({"detail":"Not Found"})"},
        {"bad \xff byte\x01\x02" "end", QString::fromUtf8("bad \xef\xbf\xbd byte end")},
        {" \r\n\t ", ""},
        {QByteArray(299, 'a') + emoji.toUtf8(), QString(299, 'a') + QChar(0x2026)},
        {QByteArray(298, 'a') + emoji.toUtf8() + "b", QString(298, 'a') + emoji + QChar(0x2026)},
    };
    // The size is passed explicitly, so the view covers the whole body and does not depend on a
    // terminating zero.
    for (const Case& c : cases)
        EXPECT_EQ(serverMessageOfBody(std::string_view(c.body.constData(), std::size_t(c.body.size()))), c.message)
            << c.body.toStdString();
}

TEST(ServeErrorTest, Descriptions)
{
    EXPECT_STREQ(ServeError::badStatus(400, "needs --jinja").what(),
                 "The model server did not accept the request (HTTP status 400): needs --jinja");
    EXPECT_STREQ(ServeError::badStatus(503).what(), "The model server did not accept the request (HTTP status 503).");
    // A negative status stands for no known status, so the bracketed part is left out.
    EXPECT_STREQ(ServeError::badStatus(-1).what(), "The model server did not accept the request.");
    EXPECT_STREQ(ServeError::serverReported("context full").what(), "The model server reported an error: context full");
    // An empty message changes the sentence, so that it does not end in a colon with nothing after
    // it.
    EXPECT_STREQ(ServeError::serverReported({}).what(), "The model server reported an error without a description.");
    EXPECT_STREQ(ServeError::unreadable("it is not an event stream (<html>)").what(),
                 "The model server's answer could not be read: it is not an event stream (<html>)");
}

TEST(ServeBackendStreamTest, ReaderClosingStopsTheTransferAndTheNextStreamWorks)
{
    // Counted on the server's thread, where the script runs.
    std::atomic<int> calls{0};
    ScriptedHttpServer server([&](const auto&) {
        // The first request gets a reply that never ends and later ones get a complete reply, so
        // the second stream can succeed only with a new transfer.
        if (calls++ == 0)
            return Reply::eventStream().chunk(contentEvent("first")).pause(50).chunk(contentEvent("second")).stall();
        return Reply::eventStream().chunk(contentEvent("again") + "data: [DONE]\n\n").endChunks();
    });
    auto backend = std::make_unique<ServeBackend>("serve-test", "Test", server.url(), std::nullopt); // 60 s timeouts
    {
        auto stream = sampleStream(*backend);
        test::Deadline deadline;
        const auto first = stream.next(deadline.token());
        ASSERT_TRUE(first);
        EXPECT_EQ(test::describe(*first), "text:first");
        // Closing happens while the server still has a second event to send and then stalls, so
        // the transfer has not ended by itself.
        stream.close();
    }
    // The wait lasts at most 10 seconds, well under the backend's 60-second limit, so a disconnect
    // seen here comes from closing the stream and not from a timeout.
    EXPECT_TRUE(server.waitForDisconnects(1)) << "the server never saw the transfer end";

    // The same backend is used again, to show that closing one stream leaves it able to start
    // another.
    auto again = sampleStream(*backend);
    EXPECT_EQ(test::collect(again).chunks, QStringList({"text:again", "done"}));
}

TEST(ServeBackendStreamTest, CancelledReaderTokenWakesTheReadAndDroppingTheStreamAborts)
{
    // The head arrives but no event does, so the read below has nothing to return and must wait.
    ScriptedHttpServer server([](const auto&) { return Reply::eventStream().stall(); });
    auto backend = std::make_unique<ServeBackend>("serve-test", "Test", server.url(), std::nullopt);
    {
        auto stream = sampleStream(*backend);
        // Makes sure the transfer has started; otherwise the disconnect awaited at the end might
        // never happen.
        ASSERT_TRUE(server.waitForRequests(1));
        CancellationToken cancel;
        // The cancel comes from another thread because this one is blocked in the read. The delay
        // gives the read time to begin waiting.
        std::thread canceller([&] {
            std::this_thread::sleep_for(50ms);
            cancel.cancel();
        });
        EXPECT_THROW(stream.next(cancel), CancelledError);
        // Destroying a thread that was not joined ends the program. The check above is therefore
        // one that continues after a failure, so this line is still reached.
        canceller.join();
    }
    // The stream went out of scope above without being closed, and its destruction alone has to
    // end the transfer.
    EXPECT_TRUE(server.waitForDisconnects(1));
}

TEST(ServeBackendListTest, ModelsMapToModelInfo)
{
    ScriptedHttpServer server([](const auto&) {
        // The three entries cover an id alone, all fields filled in, and an empty capability list.
        return Reply::status(200, R"({"object":"list","data":[{"id":"m1","object":"model"},)"
                                  R"({"id":"m2","displayName":"Model Two","context_length":32768,"parameterCount":7000000000,)"
                                  R"("huggingFaceRepo":"org/m2","tags":["code"],"capabilities":["tools","vision","telepathy"]},)"
                                  R"({"id":"m3","capabilities":[]}]})");
    });
    // The temporary backend lives until the end of this statement, so it is still there while
    // result() waits.
    const QList<ModelInfo> models = backendFor(server)->listModels().result();
    ASSERT_EQ(models.size(), 3);
    // Comparing the whole object also checks the fields not set here, which must keep their
    // defaults. An entry with only an id uses it as name and repository and gets a context length
    // of 8192 and the chat capability.
    ModelInfo m1;
    m1.displayName = "m1";
    m1.huggingFaceRepo = "m1";
    m1.contextLength = 8192;
    m1.capabilities = {ModelCapability::chat};
    EXPECT_EQ(models[0], m1);
    EXPECT_EQ(models[1].displayName, "Model Two");
    EXPECT_EQ(models[1].huggingFaceRepo, "org/m2");
    EXPECT_EQ(models[1].contextLength, 32768);
    // The value does not fit in 32 bits, so a narrower field or conversion on the way would change
    // it.
    EXPECT_EQ(models[1].parameterCount, 7000000000);
    EXPECT_EQ(models[1].tags, QList<QString>{"code"});
    // The unknown third capability is dropped without failing the entry. The outer parentheses
    // keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ(models[1].capabilities, (QList<ModelCapability>{ModelCapability::tools, ModelCapability::vision}));
    // An empty list is kept as empty; the chat default applies only when the field is absent.
    EXPECT_TRUE(models[2].capabilities.isEmpty());
    EXPECT_EQ(server.requests().first().method, "GET");
    EXPECT_EQ(server.requests().first().path, "/v1/models");
}

// A name in another encoding, or with an escaped half of a surrogate pair, costs a character,
// not the whole list.
TEST(ServeBackendListTest, ABrokenCharacterInANameCostsOnlyThatCharacter)
{
    // The first name holds a raw byte that is not valid UTF-8. The second is valid UTF-8, but its
    // escape names half of a surrogate pair, so the problem appears only once the JSON is decoded.
    ScriptedHttpServer server([](const auto&) {
        return Reply::status(200, "{\"data\":[{\"id\":\"m1\",\"displayName\":\"Caf\xe9\"},"
                                  "{\"id\":\"m2\",\"displayName\":\"x\\ud83d\"}]}");
    });
    const QList<ModelInfo> models = backendFor(server)->listModels().result();
    ASSERT_EQ(models.size(), 2);
    // The expected bytes are the UTF-8 form of the replacement character U+FFFD.
    EXPECT_EQ(models[0].displayName, QString::fromUtf8("Caf\xef\xbf\xbd"));
    EXPECT_EQ(models[1].displayName, QString::fromUtf8("x\xef\xbf\xbd"));
}

TEST(ServeBackendListTest, StatusIsIgnoredButTheBodyMustDecode)
{
    // The body is a valid, empty list, so it is accepted in spite of the status 500.
    ScriptedHttpServer empty([](const auto&) { return Reply::status(500, R"({"data":[]})"); });
    EXPECT_TRUE(backendFor(empty)->listModels().result().isEmpty());

    // With status 200 and no error object in the body there is no server failure to report, so the
    // decoding error itself reaches the caller.
    ScriptedHttpServer garbage([](const auto&) { return Reply::status(200, "<html>a list</html>", "text/html"); });
    EXPECT_THROW(backendFor(garbage)->listModels().result(), wire::DecodingError);

    // Nothing listens on this port, so the failure comes from the connection and no body is ever
    // read.
    ServeBackend closed("serve-x", "X", QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort())), std::nullopt);
    EXPECT_THROW(closed.listModels().result(), ServerConnectionError);
}

// A body that is no model list fails with what the server said, not with a decoding error.
TEST(ServeBackendListTest, ARejectedListingCarriesTheServersMessage)
{
    struct Case {
        const char* name;
        Reply reply;
        ServeError::Kind kind;
        int status;
        QString message;
    };
    // The rows with status 401 and 404 are reported by their status, the one with status 200 by
    // the error in its body. That error is plain text here and not an object.
    const Case cases[] = {
        {"a rejected token", Reply::status(401, R"({"error":{"message":"Invalid API key","type":"auth"}})"),
         ServeError::Kind::badStatus, 401, "Invalid API key"},
        {"a missing route with a page", Reply::status(404, "<html>not here</html>", "text/html"),
         ServeError::Kind::badStatus, 404, "<html>not here</html>"},
        {"an error object with status 200", Reply::status(200, R"({"error":"no models loaded"})"),
         ServeError::Kind::serverReported, 200, "no models loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const auto&) { return c.reply; });
        try {
            backendFor(server)->listModels().result();
            ADD_FAILURE() << "the listing succeeded";
        } catch (const ServeError& error) {
            // Kind, status and message are checked separately because callers can read each of
            // them from the error.
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.serverMessage(), c.message);
        }
    }
}

// A listing that stops sending fails with the timeout instead of hanging the settings window.
// A listing that stalls fails with the timeout; one that never stops sending fails at the size
// limit long before memory runs out. Either way the transfer is abandoned.
TEST(ServeBackendListTest, AStalledOrEndlessListingFailsClearly)
{
    // The id string is opened and never closed, so the megabytes that follow are one unfinished
    // value inside a list that is valid so far.
    Reply endless = Reply::eventStream().chunk(R"({"data":[{"id":")");
    const QByteArray megabyte(1 << 20, 'm');
    // Seventy megabytes pass the 64 MB limit named in the expected message, with a few to spare.
    for (int i = 0; i < 70; ++i)
        endless.chunk(megabyte);
    endless.stall();
    struct Case {
        Reply reply;
        NetworkFailure::Kind kind;
        const char* message;
    };
    const char* const timedOut = "The server sent no data for 1 second.";
    // The first three rows stall before the head, inside a body of known length and inside a
    // chunked body. All three must give the same timeout message.
    const Case cases[] = {
        {Reply().stall(), NetworkFailure::Kind::timedOut, timedOut},
        {Reply().send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"data\":[").stall(),
         NetworkFailure::Kind::timedOut, timedOut},
        {Reply::eventStream().chunk(R"({"data":[{"id":"m1"})").stall(), NetworkFailure::Kind::timedOut, timedOut},
        {endless, NetworkFailure::Kind::transport, "The server's answer is larger than 64 MB."},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server([&](const auto&) { return c.reply; });
        try {
            // The endless listing runs with the default limits, so that the size limit and not a
            // one-second pause on a slow machine ends it.
            const auto backend = c.kind == NetworkFailure::Kind::timedOut ? stallingBackendFor(server) : backendFor(server);
            backend->listModels().result();
            ADD_FAILURE() << "a listing that never ends was read";
        } catch (const ServerConnectionError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_STREQ(error.what(), c.message);
        }
        // The scripts end in a stall and not in a close, so this disconnect has to come from the
        // client.
        EXPECT_TRUE(server.waitForDisconnects(1)) << c.message << ": the transfer was not abandoned";
    }
}

TEST(ServeBackendAvailabilityTest, AnyAnswerCounts)
{
    // Even a 404 shows that a server is there, which is all this check asks.
    ScriptedHttpServer notFound([](const auto&) { return Reply::status(404); });
    EXPECT_TRUE(backendFor(notFound)->isAvailable().result());

    // A server that accepts the connection but says nothing counts as unavailable once the
    // one-second limit has passed.
    ScriptedHttpServer silent([](const auto&) { return Reply().stall(); });
    EXPECT_FALSE(stallingBackendFor(silent)->isAvailable().result());

    ServeBackend closed("serve-x", "X", QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort())), std::nullopt);
    EXPECT_FALSE(closed.isAvailable().result());
}

// The head of the answer is the answer: a body that comes a byte at a time, far longer than the
// time limit, neither holds up the check nor goes on being read.
TEST(ServeBackendAvailabilityTest, ASlowBodyIsNotWaitedFor)
{
    // One byte of the promised 1000 is sent with the head. Sixty more follow at half-second steps,
    // so the body trickles for 30 seconds and is still incomplete afterwards.
    Reply trickle = Reply().send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
    for (int i = 0; i < 60; ++i)
        trickle.pause(500).send(" ");
    ScriptedHttpServer server([&](const auto&) { return trickle; });
    // The temporary backend is destroyed at the end of this statement, so the check has to finish
    // without it.
    QFuture<bool> available = stallingBackendFor(server)->isAvailable();
    // Waiting this way keeps the event loop running. The 10-second limit is far below the 30
    // seconds of the trickle, so finishing in time means the body was not awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return available.isFinished(); }, 10000)) << "the check waited for the body";
    EXPECT_TRUE(available.result());
    // The script has no closing step, so only the client can end this connection.
    EXPECT_TRUE(server.waitForDisconnects(1)) << "the body went on being read";
}

TEST(ServeBackendTokenTest, SentOnEveryRequestAndNeverByOllama)
{
    // Listings need a JSON body and streams an event stream, so one script serves both by looking
    // at the path.
    const auto answer = [](const test::RecordedRequest& request) {
        if (request.path == "/v1/models")
            return Reply::status(200, R"({"data":[]})");
        return Reply::eventStream().chunk("data: [DONE]\n\n").endChunks();
    };
    ScriptedHttpServer server(answer);
    auto withToken = backendFor(server, QString("tok"));
    // Only the request headers matter here, so the results of these calls are not read.
    withToken->listModels().waitForFinished();
    withToken->isAvailable().waitForFinished();
    auto stream = sampleStream(*withToken);
    test::collect(stream);
    // Proves that the listing, the check and the stream each sent one request; a missing one would
    // otherwise pass the loop below unnoticed.
    ASSERT_EQ(server.requests().size(), 3);
    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("authorization"), "Bearer tok") << request.path.toStdString();

    ScriptedHttpServer ollamaServer(answer);
    OllamaBackend ollama("127.0.0.1", ollamaServer.port());
    // The Ollama backend and the serve backend inside it have separate ids that differ only in the
    // prefix.
    EXPECT_EQ(ollama.id(), QStringLiteral("ollama-127.0.0.1-%1").arg(ollamaServer.port()));
    EXPECT_EQ(ollama.serve().id(), QStringLiteral("serve-127.0.0.1-%1").arg(ollamaServer.port()));
    EXPECT_EQ(ollama.displayName(), "Ollama");
    ollama.listModels().waitForFinished();
    auto ollamaStream = sampleStream(ollama);
    EXPECT_EQ(test::collect(ollamaStream).chunks, QStringList({"done"}));
    for (const auto& request : ollamaServer.requests())
        EXPECT_TRUE(request.header("authorization").isNull());
}

// A redirect that leads nowhere fails the request; one to a local file never reads it.
TEST(ServeBackendListTest, RedirectsThatLeadNowhereFail)
{
    // The second target leads back to the listing path, where the same redirect is waiting, so the
    // client has to give up by itself.
    for (const QByteArray location : {"file:///etc/hostname", "/v1/models"}) {
        SCOPED_TRACE(location.toStdString());
        // Every path gets this redirect, so the stream's request meets it as well as the
        // listing's.
        ScriptedHttpServer server([&](const auto&) {
            return Reply().send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").close();
        });
        auto backend = backendFor(server);
        EXPECT_THROW(backend->listModels().result(), ServerConnectionError);
        auto stream = sampleStream(*backend);
        EXPECT_TRUE(test::collect(stream).errorAs<ServerConnectionError>());
    }
}

TEST(ServeBackendTokenTest, TokenNeverFollowsARedirectToAnotherServer)
{
    // This server would answer with a valid list, so a redirect that was followed would make the
    // listing succeed and be noticed. It is declared first because the other server's script reads
    // its address.
    ScriptedHttpServer elsewhere([](const auto&) { return Reply::status(200, R"({"data":[{"id":"stolen"}]})"); });
    ScriptedHttpServer redirecting([&](const auto&) {
        Reply reply;
        reply.send("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url().toString().toUtf8() +
                   "/v1/models\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return reply.close();
    });
    auto backend = backendFor(redirecting, QString("tok"));
    // Any exception will do, since the point is that the request fails and not how.
    EXPECT_ANY_THROW(backend->listModels().result());
    auto stream = sampleStream(*backend);
    EXPECT_TRUE(test::collect(stream).error);
    // Stronger than checking for the token: the other server must not have received any request at
    // all.
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

} // namespace
} // namespace qm
