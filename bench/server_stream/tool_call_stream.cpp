// A model writing a 1 MB file through write_file streams the arguments in thousands of small
// fragments. This runs such a reply (8-byte fragments, one event each, from a local scripted
// server) through ServeBackend and a real AgentLoop whose reports land on this GUI thread, and
// beside it the same bytes streamed as reply text (the text-only twin). Each runs once with an idle
// GUI thread and once with a busy one (a timer that keeps it busy half of the time, as heavy
// drawing would). Figures: time from send to the end of the stream (the assistant turn handed to
// the session), the ratio tool call / text twin, the ratio busy / idle, and the GUI thread's own
// time spent on the run (its CPU time less the busy timer's).
#include "agent/agent_loop.h"
#include "agent/agent_loop_delegate.h"
#include "agent/tool_registry.h"
#include "backends/serve_backend.h"
#include "platform/gui_executor.h"

#include "scripted_http_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr qsizetype kPayloadBytes = 1 << 20;
constexpr qsizetype kFragmentBytes = 8;
constexpr int kRounds = 3;

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

QByteArray event(const QByteArray& delta)
{
    return R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta
        + R"(,"finish_reason":null}]})" "\n\n";
}

// The payload's fragments: 1 MB of plain letters in 8-byte pieces.
QList<QByteArray> fragments()
{
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < kPayloadBytes; at += kFragmentBytes) {
        QByteArray piece(kFragmentBytes, 'a');
        piece[0] = char('a' + (at / kFragmentBytes) % 26);
        pieces.append(piece);
    }
    return pieces;
}

qm::test::Reply finished(qm::test::Reply reply)
{
    reply.chunk(event(R"({})").replace(R"("finish_reason":null)", R"("finish_reason":"stop")"));
    reply.chunk(R"(data: {"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":50}})" "\n\n");
    reply.chunk("data: [DONE]\n\n");
    return reply.endChunks();
}

qm::test::Reply toolCallReply(const QList<QByteArray>& pieces)
{
    qm::test::Reply reply = qm::test::Reply::eventStream();
    reply.chunk(event(R"({"tool_calls":[{"index":0,"id":"call1","function":{"name":"write_file","arguments":""}}]})"));
    for (const QByteArray& piece : pieces)
        reply.chunk(event(R"({"tool_calls":[{"index":0,"function":{"arguments":")" + piece + R"("}}]})"));
    return finished(std::move(reply));
}

qm::test::Reply textReply(const QList<QByteArray>& pieces)
{
    qm::test::Reply reply = qm::test::Reply::eventStream();
    for (const QByteArray& piece : pieces)
        reply.chunk(event(R"({"content":")" + piece + R"("})"));
    return finished(std::move(reply));
}

// Takes the reports the way the session does (text kept, activity noted) and notes when the
// first assistant turn arrives: the end of the streamed reply.
class Delegate final : public qm::AgentLoopDelegate {
public:
    QElapsedTimer clock;
    double streamEnd = -1;
    QString text;
    qsizetype activities = 0;
    std::optional<qm::Message> turn;

    void setStatus(const qm::AgentStatus&) override {}
    void commitStreaming() override {}
    void appendStreamedText(const QString& delta) override { text += delta; }
    void appendStreamedReasoning(const QString&) override {}
    void noteActivity() override { ++activities; }
    void persistMessage(const qm::Message& message) override
    {
        if (message.role == qm::Role::assistant && !turn) {
            streamEnd = double(clock.nsecsElapsed()) / 1e9;
            turn = message;
        }
    }
    void updateTokens(std::int64_t, std::int64_t) override {}
    void updateTokenUsed(std::int64_t) override {}
    void recordToolExecution(const qm::ToolCall&, const qm::ToolResult&) override {}
    void enqueueApproval(const qm::ToolApprovalRequest&) override {}
    void withdrawApproval(const qm::ToolApprovalRequest&) override {}
    void appendAssistantText(const QString&) override {}
    void appendEmptyResponseNotice() override {}
};

// Keeps the GUI thread busy for `busyMs` of every `periodMs` while it runs.
class BusyGui {
public:
    BusyGui(int periodMs, int busyMs)
        : m_busyMs(busyMs)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(periodMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const double start = threadSeconds();
            QElapsedTimer spin;
            spin.start();
            while (spin.nsecsElapsed() < m_busyMs * 1'000'000LL) {
            }
            m_spent += threadSeconds() - start;
        });
    }
    void start()
    {
        m_spent = 0;
        m_timer.start();
    }
    double stop()
    {
        m_timer.stop();
        return m_spent;
    }

private:
    QTimer m_timer;
    int m_busyMs;
    double m_spent = 0;
};

struct Run {
    double streamSeconds = 0; // send to the end of the stream
    double guiSeconds = 0;    // GUI-thread CPU time on the run, busy work not counted
};

// One user message against the server: its first reply is `first`, later ones a short text.
std::optional<Run> runOnce(const qm::test::Reply& first, bool toolCall, BusyGui* busy)
{
    int requests = 0;
    qm::test::ScriptedHttpServer server([&](const qm::test::RecordedRequest&) {
        if (requests++ == 0)
            return first;
        return finished(qm::test::Reply::eventStream().chunk(event(R"({"content":"done"})")));
    });
    auto gui = std::make_shared<qm::GuiExecutor>();
    qm::AgentLoopServices services;
    services.backend = std::make_shared<qm::ServeBackend>("serve-bench", "Bench", server.url(), std::nullopt);
    // A write_file that only takes its arguments, so the run goes on without asking anyone.
    auto tools = std::make_shared<qm::ToolRegistry>();
    qm::AnyToolDefinition writeFile;
    writeFile.name = QStringLiteral("write_file");
    writeFile.description = writeFile.name;
    writeFile.riskLevel = qm::RiskLevel::read;
    writeFile.schema = qm::JSONSchema{QByteArrayLiteral(R"({"type":"object","properties":{}})")};
    writeFile.invoke = [](const QByteArray&, const qm::ToolContext&, const qm::CancellationToken&) {
        return qm::ToolResult{{}, false, QStringLiteral("written")};
    };
    tools->add(writeFile);
    services.tools = tools;
    services.gui = gui;
    qm::AgentLoop loop(std::move(services), qm::AgentLoopSettings{}, QStringLiteral("/tmp"), QStringLiteral("bench"));
    Delegate delegate;
    loop.setDelegate(&delegate);

    if (busy)
        busy->start();
    const double cpuStart = threadSeconds();
    delegate.clock.start();
    QFuture<void> run = loop.send(QStringLiteral("write the file"), {}, qm::CancellationToken());
    QFutureWatcher<void> watcher;
    QEventLoop waiting; // sleeps while there is nothing to do, so the GUI figure is the run's own
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, &waiting, &QEventLoop::quit);
    watcher.setFuture(run);
    if (!run.isFinished())
        waiting.exec();
    QCoreApplication::processEvents();
    const double cpu = threadSeconds() - cpuStart - (busy ? busy->stop() : 0.0);
    loop.setDelegate(nullptr);

    const auto* composite = delegate.turn ? std::get_if<qm::content::Composite>(&delegate.turn->content) : nullptr;
    const bool complete = composite
        && (toolCall ? composite->toolCalls.size() == 1 && composite->toolCalls[0].arguments.size() == kPayloadBytes
                     : delegate.text.size() >= kPayloadBytes);
    if (!complete) {
        std::fprintf(stderr, "the %s reply did not arrive whole\n", toolCall ? "tool-call" : "text");
        return std::nullopt;
    }
    return Run{delegate.streamEnd, cpu};
}

std::optional<Run> median(const qm::test::Reply& reply, bool toolCall, BusyGui* busy)
{
    std::vector<Run> runs;
    for (int round = 0; round < kRounds; ++round) {
        const auto run = runOnce(reply, toolCall, busy);
        if (!run)
            return std::nullopt;
        std::fprintf(stderr, "  %s%s run %d: %.2f s\n", toolCall ? "tool call" : "text", busy ? ", busy" : "", round,
                     run->streamSeconds);
        runs.push_back(*run);
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.streamSeconds < b.streamSeconds; });
    return runs[runs.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QList<QByteArray> pieces = fragments();
    const qm::test::Reply tool = toolCallReply(pieces);
    const qm::test::Reply text = textReply(pieces);
    BusyGui busy(10, 5);

    const auto toolIdle = median(tool, true, nullptr);
    const auto textIdle = median(text, false, nullptr);
    const auto toolBusy = median(tool, true, &busy);
    const auto textBusy = median(text, false, &busy);
    if (!toolIdle || !textIdle || !toolBusy || !textBusy)
        return 1;

    std::printf("1 MB in %lld-byte fragments (%lld events), median of %d runs; load average %s\n",
                static_cast<long long>(kFragmentBytes), static_cast<long long>(pieces.size()), kRounds,
                loadAverage().c_str());
    const auto line = [](const char* what, const Run& run) {
        std::printf("  %-34s stream %6.2f s, GUI thread %6.3f s\n", what, run.streamSeconds, run.guiSeconds);
    };
    line("write_file call, idle GUI thread:", *toolIdle);
    line("text twin, idle GUI thread:", *textIdle);
    line("write_file call, busy GUI thread:", *toolBusy);
    line("text twin, busy GUI thread:", *textBusy);
    std::printf("  tool call / text twin: idle %.2f, busy %.2f (about 1 or below: fragments cost no more than text)\n",
                toolIdle->streamSeconds / textIdle->streamSeconds, toolBusy->streamSeconds / textBusy->streamSeconds);
    std::printf("  busy / idle GUI thread: tool call %.2f, text %.2f (near 1: a busy window does not slow the stream)\n",
                toolBusy->streamSeconds / toolIdle->streamSeconds, textBusy->streamSeconds / textIdle->streamSeconds);
    std::printf("{\"bench\":\"tool_call_stream\",\"tool_idle_s\":%.3f,\"text_idle_s\":%.3f,\"tool_busy_s\":%.3f,"
                "\"text_busy_s\":%.3f,\"tool_gui_s\":%.3f,\"text_gui_s\":%.3f}\n",
                toolIdle->streamSeconds, textIdle->streamSeconds, toolBusy->streamSeconds, textBusy->streamSeconds,
                toolIdle->guiSeconds, textIdle->guiSeconds);
    return 0;
}
