// Time to decode one event near the 32 MB line limit, as the network thread does it (the reply
// parser on one "data: " line), beside a plain QJsonDocument parse of the same bytes. The event's
// text comes in several kinds (plain words, code full of '<', non-ASCII and escaped characters,
// tool-call arguments, a lone surrogate), since each takes a different path through the parser.
// Arguments: the size in MB (30 by default), and optionally the name of one kind to run alone.
// The reader column is the shared server-JSON reader alone on the same JSON; the transfer column
// the same HTTP reply dropped piece by piece as it arrives (the floor of the HTTP column).
// A ratio near 1 means decoding costs about what parsing the JSON costs; a quadratic step shows
// as a ratio that grows with the size.
#include "backends/json_reading.h"
#include "backends/serve_backend.h"
#include "backends/serve_reply_parser.h"
#include "platform/network_thread.h"

#include "scripted_http_server.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// `unit` repeated to about `bytes` bytes (whole units only).
std::string repeated(const std::string& unit, std::size_t bytes)
{
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() + unit.size() <= bytes)
        text += unit;
    return text;
}

std::string contentEvent(const std::string& escapedText)
{
    return R"(data: {"choices":[{"index":0,"delta":{"content":")" + escapedText + R"("},"finish_reason":null}]})";
}

std::string argumentsEvent(const std::string& escapedText)
{
    return R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"write_file","arguments":")" +
           escapedText + R"("}}]}}]})";
}

// An object of `bytes` worth of distinct keys, as a server's extra data (log probabilities, timings)
// can carry beside the delta.
std::string manyKeys(std::size_t bytes)
{
    std::string object = "{";
    for (std::size_t i = 0; object.size() < bytes; ++i)
        object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return object + "}";
}

struct Kind {
    const char* name;
    std::string line;
};

// Seconds for the reply parser to handle the line (and "[DONE]" for tool calls), and the number of
// chunks it yielded.
std::pair<double, int> parserSeconds(const std::string& line)
{
    int chunks = 0;
    qm::ServeReplyParser parser([&](qm::StreamChunk) {
        ++chunks;
        return true;
    });
    const auto start = Clock::now();
    parser.handleLine(line);
    parser.handleLine("data: [DONE]");
    return {std::chrono::duration<double>(Clock::now() - start).count(), chunks};
}

// Seconds for the whole reply (the event in 64 KB chunks, then "[DONE]") to come through ServeBackend
// over HTTP from a local server; -1 when it did not yield the event's chunk and done.
double backendSeconds(const std::string& line)
{
    const QByteArray body = QByteArray::fromStdString(line + "\n\ndata: [DONE]\n\n");
    qm::test::ScriptedHttpServer server([&](const auto&) {
        return qm::test::Reply::eventStream().chunks(body, 64 << 10).endChunks();
    });
    qm::ServeBackend backend("serve-bench", "Bench", server.url(), std::nullopt);
    qm::GenerationConfig config;
    config.model = "bench";
    const auto start = Clock::now();
    qm::ChunkStream stream = backend.stream({qm::Message::make(qm::Role::user, qm::content::Text{"go"})}, {}, config);
    qm::CancellationToken never;
    bool done = false;
    while (const std::optional<qm::StreamChunk> chunk = stream.next(never))
        done = done || std::holds_alternative<qm::chunk::Done>(*chunk);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return done ? seconds : -1;
}

// Counts the body's bytes and drops them: the transfer without any reading.
class CountingHandler final : public qm::NetworkStreamHandler {
public:
    bool onResponse(int) override { return true; }
    bool onData(const QByteArray& bytes) override
    {
        m_bytes += bytes.size();
        return true;
    }
    void onEnd(const std::optional<qm::NetworkFailure>& failure) override
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_failed = failure.has_value();
        m_condition.notify_all();
    }
    // The body's size, or -1 when the transfer failed.
    qint64 waitForEnd()
    {
        std::unique_lock lock(m_mutex);
        m_condition.wait(lock, [this] { return m_ended; });
        return m_failed ? -1 : m_bytes;
    }

private:
    qint64 m_bytes = 0; // network thread only until the end
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_ended = false;
    bool m_failed = false;
};

// Seconds for the same reply as backendSeconds sends to come over HTTP and be dropped piece by
// piece: the floor of any reading of it.
double transferSeconds(const std::string& line)
{
    const QByteArray body = QByteArray::fromStdString(line + "\n\ndata: [DONE]\n\n");
    qm::test::ScriptedHttpServer server([&](const auto&) {
        return qm::test::Reply::eventStream().chunks(body, 64 << 10).endChunks();
    });
    auto handler = std::make_shared<CountingHandler>();
    qm::NetworkRequest request{QNetworkRequest(server.url()), "POST", "{}"};
    request.request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const auto start = Clock::now();
    qm::NetworkThread::shared()->openStream(request, handler, qm::CancellationToken());
    const qint64 bytes = handler->waitForEnd();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return bytes == body.size() ? seconds : -1;
}

// Seconds for the shared server-JSON reader alone to parse the event's JSON, every key kept.
double readerSeconds(const std::string& line)
{
    const auto start = Clock::now();
    const qm::wire::ReadJson value = qm::wire::parseJson(std::string_view(line).substr(6));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (value.is_discarded())
        std::fprintf(stderr, "the reader refused the event\n");
    return seconds;
}

double jsonDocumentSeconds(const std::string& line)
{
    const QByteArray payload = QByteArray::fromRawData(line.data() + 6, qsizetype(line.size() - 6));
    const auto start = Clock::now();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (document.isNull())
        std::fprintf(stderr, "QJsonDocument: %s\n", qPrintable(error.errorString()));
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
    const std::size_t bytes = megabytes << 20;
    const Kind kinds[] = {
        {"plain words", contentEvent(repeated("token ", bytes))},
        {"code with '<'", contentEvent(repeated(R"(if (a < b) { x = \"<tag>\"; }\n)", bytes))},
        {"non-ASCII", contentEvent(repeated("Grüße 世界 \\u00e9\\ud83d\\ude00 ", bytes))},
        {"tool-call arguments", argumentsEvent(repeated(R"(line \"quoted\" <b>\n)", bytes))},
        {"extra object, many keys",
         R"(data: {"choices":[{"index":0,"delta":{"content":"ok"},"logprobs":)" + manyKeys(bytes) + "}]}"},
        {"lone surrogate", contentEvent(repeated("token ", bytes) + "\\ud800")},
    };
    std::ifstream loadFile("/proc/loadavg");
    std::string load;
    std::getline(loadFile, load);
    std::printf("one event of about %zu MB, decoded once each (load average %s; compare ratios only)\n", megabytes,
                load.c_str());
    std::printf("%-24s %9s %9s %9s %10s %15s %8s %8s %8s %10s\n", "event text", "reader s", "parser s", "HTTP s",
                "transfer s", "QJsonDocument s", "reader/", "parser/", "HTTP/", "transfer/");
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Kind& kind : kinds) {
        if (!only.empty() && kind.name != only)
            continue;
        const double reference = jsonDocumentSeconds(kind.line);
        const double reader = readerSeconds(kind.line);
        const auto [seconds, chunks] = parserSeconds(kind.line);
        if (chunks == 0) {
            std::fprintf(stderr, "%s: the event yielded nothing\n", kind.name);
            return 1;
        }
        const double http = backendSeconds(kind.line);
        if (http < 0) {
            std::fprintf(stderr, "%s: the reply did not come through\n", kind.name);
            return 1;
        }
        const double transfer = transferSeconds(kind.line);
        if (transfer < 0) {
            std::fprintf(stderr, "%s: the bare transfer did not come through\n", kind.name);
            return 1;
        }
        std::printf("%-24s %9.3f %9.3f %9.3f %10.3f %15.3f %8.2f %8.2f %8.2f %10.2f\n", kind.name, reader, seconds, http,
                    transfer, reference, reader / reference, seconds / reference, http / reference, transfer / reference);
        std::printf("{\"bench\":\"server_large_event\",\"kind\":\"%s\",\"megabytes\":%zu,\"reader_s\":%.4f,"
                    "\"parser_s\":%.4f,\"http_s\":%.4f,\"transfer_s\":%.4f,\"qjsondocument_s\":%.4f,\"reader_ratio\":%.3f,"
                    "\"parser_ratio\":%.3f,\"http_ratio\":%.3f,\"transfer_ratio\":%.3f}\n",
                    kind.name, megabytes, reader, seconds, http, transfer, reference, reader / reference,
                    seconds / reference, http / reference, transfer / reference);
    }
    return 0;
}
