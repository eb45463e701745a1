// Chunks per second through ServeBackend (HTTP on the network thread, line splitting, JSON
// decoding, reasoning split, channel) beside the rate at which a raw socket reads the same bytes
// from the same server. The server writes every event with its own write, as a model server
// streaming tokens does. A ratio near 1 means the client keeps up with the server.
#include "backends/serve_backend.h"

#include "scripted_http_server.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <vector>

namespace {

constexpr int kEvents = 100000;
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

QList<QByteArray> events()
{
    QList<QByteArray> list;
    list.reserve(kEvents + 1);
    for (int i = 0; i < kEvents; ++i) {
        list.append(R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"t)" +
                    QByteArray::number(i % 1000) + R"( "},"finish_reason":null}]})" "\n\n");
    }
    list.append("data: [DONE]\n\n");
    return list;
}

// The whole answer with a length; each piece written on its own, or all at once when `bulk`.
qm::test::Reply scriptedReply(const QList<QByteArray>& pieces, bool bulk)
{
    qsizetype length = 0;
    for (const QByteArray& piece : pieces)
        length += piece.size();
    qm::test::Reply reply;
    reply.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + QByteArray::number(length) +
               "\r\nConnection: close\r\n\r\n");
    if (bulk) {
        QByteArray body;
        body.reserve(length);
        for (const QByteArray& piece : pieces)
            body += piece;
        reply.send(body);
    } else {
        for (const QByteArray& piece : pieces)
            reply.send(piece);
    }
    return reply.close();
}

// Seconds to read the whole answer through a plain socket; -1 on failure.
double rawRead(quint16 port, qsizetype expectedBytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const char request[] = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    if (::send(fd, request, sizeof request - 1, 0) < 0) {
        ::close(fd);
        return -1;
    }
    std::vector<char> buffer(1 << 16);
    qsizetype total = 0;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        total += got;
    }
    ::close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return total >= expectedBytes ? seconds : -1;
}

// Seconds to stream the whole reply through the backend, and the text chunks it yielded.
std::pair<double, int> backendRead(qm::ServeBackend& backend)
{
    qm::GenerationConfig config;
    config.model = "bench";
    const auto start = Clock::now();
    qm::ChunkStream stream = backend.stream({qm::Message::make(qm::Role::user, qm::content::Text{"go"})}, {}, config);
    qm::CancellationToken never;
    int texts = 0;
    for (;;) {
        const std::optional<qm::StreamChunk> chunk = stream.next(never);
        if (!chunk)
            break;
        texts += std::holds_alternative<qm::chunk::Text>(*chunk) ? 1 : 0;
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), texts};
}

struct Stats {
    double mean = 0;
    double spread = 0; // standard deviation
};

Stats stats(const std::vector<double>& values)
{
    Stats s;
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    double squares = 0;
    for (double v : values)
        squares += (v - s.mean) * (v - s.mean);
    s.spread = std::sqrt(squares / static_cast<double>(values.size()));
    return s;
}

struct Result {
    Stats raw;
    Stats backend;
};

// Alternates raw reads and backend reads of the same server's answer; empty on failure.
std::optional<Result> measure(const qm::test::Reply& reply)
{
    qsizetype bodyBytes = 0;
    for (const auto& step : reply.steps)
        bodyBytes += step.bytes.size();
    qm::test::ScriptedHttpServer server([&](const auto&) { return reply; });
    qm::ServeBackend backend("serve-bench", "Bench", server.url(), std::nullopt);
    std::vector<double> rawRates;
    std::vector<double> backendRates;
    for (int round = 0; round < kRounds; ++round) {
        const double raw = rawRead(server.port(), bodyBytes);
        const auto [seconds, texts] = backendRead(backend);
        if (raw <= 0 || texts != kEvents) {
            std::fprintf(stderr, "round %d failed: raw %.3f s, %d of %d text chunks\n", round, raw, texts, kEvents);
            return std::nullopt;
        }
        rawRates.push_back(kEvents / raw);
        backendRates.push_back(kEvents / seconds);
    }
    return Result{stats(rawRates), stats(backendRates)};
}

void print(const char* scenario, const Result& result)
{
    std::printf("%s\n", scenario);
    std::printf("  raw socket read:         %10.0f chunks/s  (+- %.0f)\n", result.raw.mean, result.raw.spread);
    std::printf("  through ServeBackend:    %10.0f chunks/s  (+- %.0f)\n", result.backend.mean, result.backend.spread);
    std::printf("  ratio backend / raw:     %10.2f\n", result.backend.mean / result.raw.mean);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QList<QByteArray> pieces = events();
    const auto streamed = measure(scriptedReply(pieces, false));
    const auto bulk = measure(scriptedReply(pieces, true));
    if (!streamed || !bulk)
        return 1;
    std::printf("%d events of about %lld bytes per run, %d runs each\n", kEvents,
                static_cast<long long>(pieces.first().size()), kRounds);
    print("server writes each event on its own (a streaming model server; target ratio above 0.5):", *streamed);
    print("server writes the whole answer at once (the client's own ceiling, for reference):", *bulk);
    std::printf("{\"bench\":\"server_stream\",\"raw_chunks_per_s\":%.0f,\"backend_chunks_per_s\":%.0f,\"ratio\":%.3f,"
                "\"bulk_raw_chunks_per_s\":%.0f,\"bulk_backend_chunks_per_s\":%.0f}\n",
                streamed->raw.mean, streamed->backend.mean, streamed->backend.mean / streamed->raw.mean, bulk->raw.mean,
                bulk->backend.mean);
    return 0;
}
