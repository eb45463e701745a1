// Answers that break off at the wire, trickle without end or come packed, against scripted servers.

#include "backends/serve_backend.h"
#include "backends/serve_error.h"

#include "backend_test_support.h"
#include "sample_conversation.h"
#include "scripted_http_server.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <zlib.h>

namespace qm {
namespace {

using test::Reply;
using test::ScriptedHttpServer;
using namespace std::chrono_literals;

// Builds one server-sent event in the streamed reply format, and the blank line at its end is what
// completes the event. The text goes into the JSON unescaped, so it must not hold quotes,
// backslashes or line breaks.
QByteArray textEvent(const QByteArray& text)
{
    return R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n";
}

// `parts` packed as one stream, each part flushed to a byte boundary, so that the packed bytes
// of the first n parts unpack cleanly to exactly those parts. `gzip` picks the wrapper.
QList<QByteArray> packInParts(const QList<QByteArray>& parts, bool gzip)
{
    // One deflate stream runs through all the parts, so a later part may refer back to earlier
    // ones and does not unpack alone. Tests therefore send either the first part or all parts
    // joined in order.
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer; the plain value
    // gives the zlib wrapper.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, gzip ? MAX_WBITS + 16 : MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    QList<QByteArray> packed;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QByteArray input = parts[i];
        // Each part gets a single deflate call, so its buffer must hold all the output at once.
        // The 64 bytes on top of the bound leave room for the flush marker that a part before the
        // last ends with.
        QByteArray out(int(deflateBound(&stream, uLong(input.size())) + 64), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = uInt(input.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = uInt(out.size());
        // Z_SYNC_FLUSH pushes out everything fed so far but leaves the stream open. Only the last
        // part gets Z_FINISH, which writes the final block and the checksum, so a body without
        // that part unpacks without a data error yet never reaches the end of its stream.
        deflate(&stream, i + 1 == parts.size() ? Z_FINISH : Z_SYNC_FLUSH);
        out.truncate(out.size() - qsizetype(stream.avail_out));
        packed.append(out);
    }
    deflateEnd(&stream);
    return packed;
}

// The framing always agrees with `body`, even when the caller has already shortened it: the length
// is counted from the bytes given, and the chunked form gets its closing chunk. A cut made before
// this call therefore shows only in the packed data, not in the HTTP framing.
Reply packedAnswer(const QByteArray& encoding, const QByteArray& body, bool chunked, const QByteArray& type)
{
    Reply reply;
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Encoding: " + encoding + "\r\n";
    if (chunked)
        return reply.send(head + "Transfer-Encoding: chunked\r\n\r\n").chunk(body).endChunks();
    return reply.send(head + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body)
        .close();
}

// Short limits keep the failing cases quick, but the scripts depend on them. The slow server's
// first pause of 900 ms stays below each of them, and the trickle test expects a message that
// names the 3 seconds of `listingDeadline`, so these values and those tests must change together.
ServeTimeouts testTimeouts()
{
    ServeTimeouts timeouts;
    timeouts.availability = 1s;
    timeouts.listing = 2s;
    timeouts.listingDeadline = 3s;
    timeouts.stream = 2s;
    return timeouts;
}

// The address is read from the running server, so the server has to exist first. The tests also
// declare it before the backend, which means that it is destroyed after it.
std::unique_ptr<ServeBackend> backendFor(const ScriptedHttpServer& server)
{
    return std::make_unique<ServeBackend>("serve-test", "Test", server.url(), std::nullopt, testTimeouts());
}

// Runs one sample conversation to its end and gathers the chunks together with any error. A failed
// reply is thus examined through the result, while a failed `listModels()` is caught as an
// exception.
test::Collected streamFrom(ServeBackend& backend)
{
    auto stream = backend.stream(test::sampleConversation(), test::sampleTools(), test::sampleConfig());
    return test::collect(stream);
}

// The reply is split between two events, so its first part alone gives exactly "text:Hel" and
// "text:lo", with nothing half parsed and no "[DONE]".
const QByteArray kStreamHead = textEvent("Hel") + textEvent("lo");
const QByteArray kStreamEnd = textEvent(" there") + "data: [DONE]\n\n";
// The list is split inside its JSON: the first part leaves the array and the object open, and both
// parts joined give two models, the count that the tests check.
const QByteArray kListHead = R"({"data":[{"id":"m1"})";
const QByteArray kListEnd = R"(,{"id":"m2"}]})";

// Packed answers read as the plain ones, whatever the wrapper and framing; a packed answer that
// stops short of its end fails as a cut transfer instead of passing for a shorter complete one.
TEST(ServeCutAnswerTest, PackedAnswersReadWholeOrFailWhenCut)
{
    const char* const cut = "The server's compressed answer stops short of its end: the transfer was cut off.";
    struct Case {
        const char* name;
        QByteArray encoding;
        bool gzip;
        bool chunked;
        int partsSent;   // of the two packed parts
        // A gzip stream ends with 8 bytes, a CRC and the unpacked length. Dropping 8 removes just
        // these and leaves all the packed data in place.
        int trailerDrop; // bytes dropped from the end of what is sent
        const char* error;
    };
    // Each case runs as a listing and as a stream. `error` holds what a listing must report; a
    // stream reports it only if the cut falls before "[DONE]", so the case without a checksum
    // fails as a list but passes as a reply.
    const Case cases[] = {
        {"whole deflate with a length", "deflate", false, false, 2, 0, nullptr},
        {"whole gzip, chunked", "gzip", true, true, 2, 0, nullptr},
        {"whole x-gzip with a length", "x-gzip", true, false, 2, 0, nullptr},
        {"deflate cut at a clean point, with a matching length", "deflate", false, false, 1, 0, cut},
        {"gzip cut at a clean point, chunked and ended properly", "gzip", true, true, 1, 0, cut},
        {"gzip without its closing checksum", "gzip", true, false, 2, 8, cut},
    };
    // A reply is whole at "[DONE]": what the cut costs after it is never read.
    const auto cutBeforeTheEnd = [](const Case& c) { return c.partsSent == 1; };
    for (const bool listing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (listing ? " (listing)" : " (stream)"));
            const QList<QByteArray> packed =
                packInParts(listing ? QList{kListHead, kListEnd} : QList{kStreamHead, kStreamEnd}, c.gzip);
            QByteArray sent = c.partsSent == 2 ? packed[0] + packed[1] : packed[0];
            sent.chop(c.trailerDrop);
            const QByteArray type = listing ? "application/json" : "text/event-stream";
            // The handler captures the loop's locals by reference. This holds because the server
            // is declared after them in the same iteration and so is destroyed first.
            ScriptedHttpServer server([&](const auto&) { return packedAnswer(c.encoding, sent, c.chunked, type); });
            auto backend = backendFor(server);
            if (listing) {
                // Both outcomes are checked against `c.error`. A list that is read although an
                // error was expected fails at the null check, and an exception in a case without
                // an error fails the string comparison, since its text is compared with null.
                try {
                    const QList<ModelInfo> models = backend->listModels().result();
                    EXPECT_EQ(c.error, nullptr) << "a cut list was read";
                    EXPECT_EQ(models.size(), 2);
                } catch (const ServerConnectionError& error) {
                    EXPECT_STREQ(error.what(), c.error);
                }
                continue;
            }
            const test::Collected collected = streamFrom(*backend);
            // With both parts sent, "[DONE]" arrives even when the trailer is missing, so the full
            // set of chunks is expected. Only the cases with one part go on to the error checks
            // below.
            if (!c.error || !cutBeforeTheEnd(c)) {
                EXPECT_FALSE(collected.error);
                EXPECT_EQ(collected.chunks, QStringList({"text:Hel", "text:lo", "text: there", "done"}));
                continue;
            }
            const auto* error = collected.errorAs<ServerConnectionError>();
            ASSERT_TRUE(error) << "a cut reply ended as a complete one";
            EXPECT_STREQ(error->what(), c.error);
            // Only the first chunk is required here, so the test does not depend on how much of
            // the unpacked text was handed over before the cut was noticed.
            EXPECT_TRUE(collected.chunks.startsWith("text:Hel")) << "what arrived before the cut was lost";
        }
    }
}

// "deflate" bodies come with and without their zlib wrapper; other packings are refused clearly.
TEST(ServeCutAnswerTest, RawDeflateReadsAndAnUnknownPackingFails)
{
    const QByteArray list = kListHead + kListEnd;
    QByteArray raw(int(list.size() + 64), '\0');
    z_stream stream{};
    // Negative window bits make zlib write bare deflate data, without the two-byte header and the
    // checksum that `packInParts` produces for "deflate".
    ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(list.constData()));
    stream.avail_in = uInt(list.size());
    stream.next_out = reinterpret_cast<Bytef*>(raw.data());
    stream.avail_out = uInt(raw.size());
    // Z_STREAM_END proves that the whole list fitted into the buffer in this one call. Any other
    // result would leave a cut body and make the check below meaningless.
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    raw.truncate(raw.size() - qsizetype(stream.avail_out));
    deflateEnd(&stream);

    ScriptedHttpServer rawServer([&](const auto&) { return packedAnswer("deflate", raw, false, "application/json"); });
    EXPECT_EQ(backendFor(rawServer)->listModels().result().size(), 2);

    ScriptedHttpServer brotli([&](const auto&) { return packedAnswer("br", "\x1b\x00\x00", false, "application/json"); });
    try {
        backendFor(brotli)->listModels().result();
        ADD_FAILURE() << "a body packed in an unknown form was read";
    } catch (const ServerConnectionError& error) {
        // The message has to name the coding taken from the Content-Encoding header, here "br".
        EXPECT_STREQ(error.what(), "The server's answer is packed in a form that cannot be read (br).");
    }
}

// A body shorter than its announced length fails, for a list and for a reply, keeping what came.
TEST(ServeCutAnswerTest, ABodyShorterThanItsLengthFails)
{
    // Announces 500 bytes more than it sends and then closes. The list it carries is complete
    // JSON, so only the count of bytes can show that the answer was cut.
    const auto shortAnswer = [](const QByteArray& body, const QByteArray& type) {
        Reply reply;
        return reply.send("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                          QByteArray::number(body.size() + 500) + "\r\n\r\n" + body).close();
    };
    ScriptedHttpServer list([&](const auto&) { return shortAnswer(kListHead + kListEnd, "application/json"); });
    EXPECT_THROW(backendFor(list)->listModels().result(), ServerConnectionError);

    ScriptedHttpServer reply([&](const auto&) { return shortAnswer(kStreamHead, "text/event-stream"); });
    const test::Collected collected = streamFrom(*backendFor(reply));
    EXPECT_TRUE(collected.errorAs<ServerConnectionError>()) << "a cut reply ended as a complete one";
    EXPECT_EQ(collected.chunks, QStringList({"text:Hel", "text:lo"}));
}

// A list sent a byte at a time fails at the listing's deadline, and the transfer is abandoned; a
// server that is slow to start and then sends its list in a few pieces is still read.
TEST(ServeCutAnswerTest, ATrickledListEndsAtTheDeadlineAndASlowOneIsRead)
{
    const QByteArray list = kListHead + kListEnd;
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            QByteArray::number(list.size() + 300) + "\r\nConnection: close\r\n\r\n";
    // The announced length counts the 300 spaces as well as the list, so the framing is correct
    // and the answer would be whole if someone waited. Spaces before JSON are allowed, which means
    // that only the time taken can make this listing fail.
    Reply trickle = Reply().send(head);
    // 300 pauses of 100 ms make about 30 seconds in all, ten times the deadline. Each gap is far
    // shorter than the 2 second limits, so a limit on silence alone would not end the transfer.
    for (int i = 0; i < 300; ++i)
        trickle.pause(100).send(" ");
    trickle.send(list).close();
    ScriptedHttpServer trickling([&](const auto&) { return trickle; });
    QElapsedTimer elapsed;
    elapsed.start();
    try {
        backendFor(trickling)->listModels().result();
        ADD_FAILURE() << "the trickled list was waited for to its end";
    } catch (const ServerConnectionError& error) {
        EXPECT_EQ(error.kind(), NetworkFailure::Kind::timedOut);
        EXPECT_STREQ(error.what(), "The server did not send its whole answer within 3 seconds.");
    }
    // The bound lies well above the 3 second deadline, to allow for a slow machine, and well below
    // the 30 seconds that reading to the end would take.
    EXPECT_LT(elapsed.elapsed(), 15000);
    // Failing the call is not enough: the connection must be dropped too, or the server would go
    // on feeding an answer nobody wants.
    EXPECT_TRUE(trickling.waitForDisconnects(1)) << "the trickle went on being read";

    const QByteArray honestHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(list.size()) + "\r\n\r\n";
    // The pauses add up to 900 + 300 + 300 = 1500 ms, half the deadline. The first ten bytes end
    // inside the JSON, so the list can be parsed only after both pieces have been joined.
    ScriptedHttpServer slow([&](const auto&) {
        return Reply().pause(900).send(honestHead).pause(300).send(list.left(10)).pause(300).send(list.mid(10)).close();
    });
    EXPECT_EQ(backendFor(slow)->listModels().result().size(), 2);
}

// Framing faults Qt's HTTP code lets through, and answers that are odd but whole: a cut body fails
// the reply with what arrived before it kept, a whole one reads as usual.
TEST(ServeCutAnswerTest, BrokenFramingFailsAndOddButWholeAnswersRead)
{
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray whole = kStreamHead + kStreamEnd;
    const char* const cut = "The connection to the server ended before the whole answer arrived.";
    const char* const badChunks = "The server's answer is not valid chunked data.";
    // 40 interim answers exceed the limit of 16. The script then stalls instead of closing, so the
    // error has to come from the count and not from a lost connection.
    Reply interimFlood;
    for (int i = 0; i < 40; ++i)
        interimFlood.send("HTTP/1.1 102 Processing\r\n\r\n");
    interimFlood.stall();
    struct Case {
        const char* name;
        Reply reply;
        // For a broken answer these are the chunks that came through before the fault, and they
        // must match exactly; for a whole one they include the final "done".
        QStringList chunks;
        const char* error; // none: the reply ends with done
    };
    // Some cases turn on their numbers. "ffff" announces 65535 bytes, far more than follow. Size 5
    // takes "hello", so "XX" stands where the line end belongs. 5000 lines of 6 bytes make about
    // 30 KB, under the 64 KB head limit, so the limit of 256 lines is what trips. In the last case
    // neither a length nor chunks are announced, so the close itself marks the end of the body and
    // is no cut.
    const Case cases[] = {
        {"a chunk size past the data, then a close", Reply().send(chunkedHead + "ffff\r\n" + kStreamHead).close(),
         {"text:Hel", "text:lo"}, cut},
        {"a close after whole chunks, before the last one", Reply().send(chunkedHead).chunk(kStreamHead).close(),
         {"text:Hel", "text:lo"}, cut},
        {"a close right after the head", Reply().send(chunkedHead).close(), {}, cut},
        {"a chunk size that is no number", Reply().send(chunkedHead).chunk(kStreamHead).send("zz\r\n" + kStreamEnd).close(),
         {"text:Hel", "text:lo"}, badChunks},
        {"a chunk without its line end", Reply().send(chunkedHead + "5\r\nhelloXX\r\n").close(), {}, badChunks},
        {"a head of 100 KB",
         Reply().send("HTTP/1.1 200 OK\r\nX-Padding: " + QByteArray(100 * 1024, 'p') + "\r\n\r\n").stall(), {},
         "The server's answer has a head of more than 64 KB."},
        {"endless interim answers", interimFlood, {}, "The server sent more than 16 interim answers."},
        {"a head of thousands of lines", Reply().send("HTTP/1.1 200 OK\r\n" + QByteArray("a: b\r\n").repeated(5000) + "\r\n").stall(),
         {}, "The server's answer has more than 256 head lines."},
        {"no HTTP at all", Reply().send("SSH-2.0-OpenSSH_9.2\r\n\r\n").close(), {}, "The server's answer is not HTTP."},
        {"interim answers before the answer",
         Reply().send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + chunkedHead)
             .chunks(whole, 5).endChunks(),
         {"text:Hel", "text:lo", "text: there", "done"}, nullptr},
        {"chunk extensions, trailers and LF line ends",
         Reply().send(chunkedHead + QByteArray::number(whole.size(), 16) + ";x=1\n" + whole + "\n0\nX-Trailer: 1\n\n").close(),
         {"text:Hel", "text:lo", "text: there", "done"}, nullptr},
        {"a body that ends with the connection",
         Reply().send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + whole).close(),
         {"text:Hel", "text:lo", "text: there", "done"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const auto&) { return c.reply; });
        auto backend = backendFor(server);
        const test::Collected collected = streamFrom(*backend);
        // The chunks are compared before the error is looked at, so text lost ahead of a fault is
        // reported in the failing cases as well.
        EXPECT_EQ(collected.chunks, c.chunks);
        if (!c.error) {
            EXPECT_FALSE(collected.error);
            continue;
        }
        const auto* error = collected.errorAs<ServerConnectionError>();
        ASSERT_TRUE(error) << "a broken answer ended as a complete one";
        EXPECT_STREQ(error->what(), c.error);
    }
}

// An answer whose head, chunk framing and packed body arrive a byte at a time reads whole.
TEST(ServeCutAnswerTest, AnAnswerSentAByteAtATimeReadsWhole)
{
    const QList<QByteArray> packed = packInParts({kStreamHead, kStreamEnd}, true);
    const QByteArray body = packed[0] + packed[1];
    // The body goes out as two chunks, the first of 20 bytes, written as "14" in hex. The quoted
    // chunk extension with a space, the interim answer and the trailer line give the parser more
    // places where it must resume in the middle of an element.
    const QByteArray answer = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                              "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              QByteArray::number(20, 16) + ";ext=\"a b\"\r\n" + body.left(20) + "\r\n" +
                              QByteArray::number(body.size() - 20, 16) + "\r\n" + body.mid(20) + "\r\n0\r\nX-End: 1\r\n\r\n";
    Reply byteByByte;
    // The pause after each byte is there to keep the bytes from being joined into larger reads, so
    // parsing and unpacking have to keep their state from one byte to the next.
    for (const char byte : answer)
        byteByByte.send(QByteArray(1, byte)).pause(1);
    ScriptedHttpServer server([&](const auto&) { return byteByByte.close(); });
    const test::Collected collected = streamFrom(*backendFor(server));
    EXPECT_FALSE(collected.error);
    EXPECT_EQ(collected.chunks, QStringList({"text:Hel", "text:lo", "text: there", "done"}));
}

// A server at an IPv6 address is reached, and told its host in brackets.
TEST(ServeCutAnswerTest, AServerAtAnIPv6AddressAnswers)
{
    ScriptedHttpServer server([](const auto&) { return Reply::status(200, kListHead + kListEnd); }, QHostAddress::LocalHostIPv6);
    // A machine without IPv6 cannot bind this address, so the test is skipped there instead of
    // failing.
    if (!server.isListening())
        GTEST_SKIP() << "no IPv6 loopback here";
    // The address is passed without brackets, so the brackets expected in the Host header below
    // must be added on the way from this call to the request.
    const auto url = serverBaseURL(QStringLiteral("::1"), server.port());
    ASSERT_TRUE(url);
    ServeBackend backend("serve-v6", "V6", *url, std::nullopt, testTimeouts());
    EXPECT_EQ(backend.listModels().result().size(), 2);
    EXPECT_EQ(server.requests().first().header("host"), "[::1]:" + QByteArray::number(server.port()));
}

// Requests left to Qt's HTTP code (the hub's) are unpacked by us as well: whole bodies read, a
// packed stream cut at a clean point or a body short of its length fails.
TEST(ServeCutAnswerTest, QtsHttpCodeGetsTheSameBodyChecks)
{
    const QList<QByteArray> packed = packInParts({kListHead, kListEnd}, true);
    struct Case {
        const char* name;
        Reply reply;
        const char* error;
    };
    const Case cases[] = {
        {"whole", packedAnswer("gzip", packed[0] + packed[1], true, "application/json"), nullptr},
        {"cut at a clean point", packedAnswer("gzip", packed[0], false, "application/json"),
         "The server's compressed answer stops short of its end: the transfer was cut off."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const auto&) { return c.reply; });
        // This request goes straight to the network thread, without a `ServeBackend`. Failures
        // come back in `response.failure` and are not thrown, so both outcomes are checked on the
        // returned value.
        NetworkRequest request{QNetworkRequest(server.url()), "GET", {}, 2s};
        const HttpResponse response = NetworkThread::shared()->fetch(std::move(request)).result();
        // This has to be an ASSERT: the branch below dereferences `failure` whenever an error is
        // expected.
        ASSERT_EQ(response.failure.has_value(), c.error != nullptr);
        if (c.error)
            EXPECT_EQ(response.failure->message, QString::fromUtf8(c.error));
        else
            EXPECT_EQ(response.body, kListHead + kListEnd);
        // Qt leaves a body packed when the request sets Accept-Encoding itself. The header should
        // therefore offer just the two codings that are unpacked here.
        EXPECT_EQ(server.requests().first().header("accept-encoding"), "gzip, deflate");
    }
}

// A whole model list inside a chunk that announced more is a cut answer, not a short list.
TEST(ServeCutAnswerTest, AListInsideAnOversizedChunkIsNotRead)
{
    // "fff" announces 4095 bytes, but only a short, complete JSON list follows. Parsed as it
    // stands it would pass for a list of one model, so the unfinished chunk must be noticed before
    // the body is used.
    ScriptedHttpServer server([](const auto&) {
        return Reply()
            .send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "fff\r\n{\"data\":[{\"id\":\"m1\"}]}")
            .close();
    });
    try {
        const QList<ModelInfo> models = backendFor(server)->listModels().result();
        ADD_FAILURE() << "a cut list was read with " << models.size() << " models";
    } catch (const ServerConnectionError& error) {
        EXPECT_STREQ(error.what(), "The connection to the server ended before the whole answer arrived.");
    }
}

// Redirects are followed to the end (another server too, when no token is sent), a reply keeping
// its method and body on 307; a chain without end fails clearly.
TEST(ServeCutAnswerTest, RedirectsAreFollowedWithinLimits)
{
    const QByteArray whole = kStreamHead + kStreamEnd;
    // The target answers by path, so the redirect has to carry the original path along for the
    // list and the reply to be told apart.
    ScriptedHttpServer target([&](const test::RecordedRequest& request) {
        if (request.path == "/v1/models")
            return Reply::status(200, kListHead + kListEnd);
        return Reply::eventStream().chunk(whole).endChunks();
    });
    const QByteArray elsewhere = target.url().toString().toUtf8();
    ScriptedHttpServer redirecting([&](const test::RecordedRequest& request) {
        // 307 obliges the client to repeat the POST with its body, whereas after a 302 many
        // clients switch a POST to GET. The listing is a GET already, so 302 does not alter it.
        const QByteArray code = request.method == "POST" ? "307" : "302";
        return Reply()
            .send("HTTP/1.1 " + code + " Moved\r\nLocation: " + elsewhere + request.path +
                  "\r\nContent-Length: 0\r\n\r\n")
            .close();
    });
    auto backend = backendFor(redirecting);
    EXPECT_EQ(backend->listModels().result().size(), 2);
    const test::Collected collected = streamFrom(*backend);
    EXPECT_FALSE(collected.error);
    EXPECT_EQ(collected.chunks, QStringList({"text:Hel", "text:lo", "text: there", "done"}));
    // The listing runs first and the reply second, so index 1 is the POST on both servers. The
    // size is asserted first because the next lines read that index.
    ASSERT_EQ(target.requests().size(), 2);
    EXPECT_EQ(target.requests()[1].method, "POST");
    EXPECT_EQ(target.requests()[1].body, redirecting.requests()[1].body);

    // The relative Location leads back to this same server, which answers any path with the same
    // redirect. Only the limit of 20 can end the chain.
    ScriptedHttpServer loop([](const auto&) {
        return Reply().send("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n").close();
    });
    try {
        backendFor(loop)->listModels().result();
        ADD_FAILURE() << "an endless chain of redirects was read";
    } catch (const ServerConnectionError& error) {
        EXPECT_STREQ(error.what(), "The server redirected the request more than 20 times.");
    }
}

} // namespace
} // namespace qm
