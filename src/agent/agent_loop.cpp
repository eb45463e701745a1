// GCC 12 reports the chunk variant moved out of the stream's queue as maybe uninitialised (a false
// positive in the inlined channel code), so the warning is off for the headers that carry it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "agent/agent_loop.h"
#include "platform/channel.h"
#pragma GCC diagnostic pop

#include "agent/agent_loop_report.h"
#include "agent/system_prompt.h"
#include "agent/tool_registry.h"
#include "platform/serial_worker.h"

#include <QPromise>

#include <chrono>
#include <limits>

namespace qm {

namespace {

// The tokens a server's usage figures add up to, capped at the largest value; none when a figure
// is negative (a broken server: its figures are not taken).
std::optional<std::int64_t> reportedTokens(const chunk::Usage& usage)
{
    if (usage.promptTokens < 0 || usage.completionTokens < 0)
        return std::nullopt;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    return usage.completionTokens > most - usage.promptTokens ? most : usage.promptTokens + usage.completionTokens;
}

// Runs `job` on the worker and finishes the returned future after it, also when it throws or
// never runs (the worker is stopping).
template<class T, class Job>
QFuture<T> postWithFuture(SerialWorker& worker, Job job)
{
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    const bool queued = worker.post([promise, job = std::move(job)]() mutable {
        try {
            if constexpr (std::is_void_v<T>)
                job();
            else
                promise->addResult(job());
        } catch (const GuiHopAborted&) {
            qCInfo(lcAgentLoop) << "Run ended: the session is no longer reachable";
        } catch (const std::exception& error) {
            qCWarning(lcAgentLoop) << "Loop command failed:" << error.what();
        }
        promise->finish();
    });
    if (!queued)
        promise->finish();
    return future;
}

// The next chunk, or none at the end or once the run is stopped (a stop is not a failure).
std::optional<StreamChunk> nextChunk(ChunkStream& stream, const CancellationToken& cancel)
{
    try {
        return stream.next(cancel);
    } catch (const CancelledError&) {
        return std::nullopt;
    }
}

} // namespace

AgentLoop::AgentLoop(AgentLoopServices services, AgentLoopSettings settings, QString projectPath, QString modelID)
    : m_backend(std::move(services.backend))
    , m_tools(services.tools ? std::move(services.tools) : std::make_shared<const ToolRegistry>())
    , m_git(std::move(services.git))
    , m_fileBackup(std::move(services.fileBackup))
    , m_gui(std::move(services.gui))
    , m_previewChecker(std::move(services.previewChecker))
    , m_projectPath(std::move(projectPath))
    , m_settings(settings)
    , m_modelID(std::move(modelID))
    , m_reports(m_gui, m_lifetime)
    , m_worker(std::make_unique<SerialWorker>("agent-loop"))
{
}

AgentLoop::~AgentLoop()
{
    m_lifetime.cancel();
    m_worker->stop();
}

void AgentLoop::setDelegate(AgentLoopDelegate* delegate)
{
    m_delegate = delegate;
}

AgentLoopDelegate* AgentLoop::delegate() const
{
    return m_delegate;
}

QFuture<void> AgentLoop::seedWindow(QList<Message> history)
{
    return postWithFuture<void>(*m_worker, [this, history = std::move(history)] {
        m_window.seed(systemPromptMessage(m_projectPath), history);
        // A resumed conversation shows its size at once, as the next model call would report it.
        try {
            reportTokenFigures();
        } catch (const GuiHopAborted&) {
            // going away: nobody is left to show it
        }
    });
}

QFuture<void> AgentLoop::send(QString text, QList<QByteArray> images, CancellationToken cancel)
{
    return postWithFuture<void>(*m_worker, [this, text = std::move(text), images = std::move(images), cancel] {
        // Going away stops the run like the stop button does.
        auto link = m_lifetime.onCancel([cancel] { cancel.cancel(); });
        try {
            runMessage(text, images, cancel);
        } catch (const GuiHopAborted&) {
            throw;
        } catch (const std::exception& error) {
            // Every run ends with a status, or the session would stay streaming.
            qCWarning(lcAgentLoop) << "Run failed:" << error.what();
            endRun(AgentStatus::error(QString::fromUtf8(error.what())));
        }
    });
}

void AgentLoop::approve(const ToolApprovalRequest& request)
{
    m_approvals.decide(request.id, ApprovalDecision::approve());
}

void AgentLoop::deny(const ToolApprovalRequest& request, std::optional<QString> note)
{
    m_approvals.decide(request.id, ApprovalDecision::deny(std::move(note)));
}

void AgentLoop::setSettings(const AgentLoopSettings& settings)
{
    std::lock_guard lock(m_mutex);
    m_settings = settings;
}

AgentLoopSettings AgentLoop::settings() const
{
    std::lock_guard lock(m_mutex);
    return m_settings;
}

void AgentLoop::setModelID(const QString& modelID)
{
    std::lock_guard lock(m_mutex);
    m_modelID = modelID;
}

void AgentLoop::setContextLimit(std::int64_t limit)
{
    std::lock_guard lock(m_mutex);
    m_contextLimit = limit > 0 ? limit : kContextLimit;
}

QFuture<QList<Message>> AgentLoop::conversationWindow()
{
    return postWithFuture<QList<Message>>(*m_worker, [this] { return m_window.messages(); });
}

std::optional<AgentLoop::TokenFigures> AgentLoop::reportTokenFigures()
{
    const std::int64_t used = m_tokenUsed > 0 ? m_tokenUsed : m_window.estimatedTokens();
    if (used <= 0)
        return std::nullopt;
    std::int64_t limit = kContextLimit;
    {
        std::lock_guard lock(m_mutex);
        limit = m_contextLimit;
    }
    report([&](AgentLoopDelegate& d) { d.updateTokens(used, limit); });
    return TokenFigures{used, limit};
}

void AgentLoop::compactIfNeeded()
{
    const std::optional<TokenFigures> figures = reportTokenFigures();
    if (!figures)
        return;
    const double share = static_cast<double>(figures->used) / static_cast<double>(figures->limit);
    if (!(share > settings().compactionThreshold))
        return;
    const auto compaction = m_window.compact();
    if (!compaction)
        return;
    m_tokenUsed = 0;
    qCInfo(lcAgentLoop, "Compacted window: %lld → %lld messages", static_cast<long long>(compaction->before),
           static_cast<long long>(compaction->kept));
}

TurnAccumulator AgentLoop::streamTurn(const GenerationConfig& config, const CancellationToken& cancel)
{
    TurnAccumulator turn;
    report([](AgentLoopDelegate& d) { d.commitStreaming(); });
    ChunkStream stream = m_backend->stream(m_window.messages(), m_tools->definitions(), config);
    ToolCallTable table;
    for (;;) {
        const std::optional<StreamChunk> chunk = nextChunk(stream, cancel);
        if (!chunk || cancel.isCancelled())
            break;
        if (const auto* text = std::get_if<chunk::Text>(&*chunk)) {
            turn.text += text->text;
            forward(cancel, [piece = text->text](AgentLoopDelegate& d) { d.appendStreamedText(piece); });
        } else if (const auto* reasoning = std::get_if<chunk::Reasoning>(&*chunk)) {
            turn.reasoning += reasoning->text;
            forward(cancel, [piece = reasoning->text](AgentLoopDelegate& d) { d.appendStreamedReasoning(piece); });
        } else if (const auto* delta = std::get_if<chunk::ToolCallDelta>(&*chunk)) {
            table.add(delta->delta);
            forwardActivity(cancel);
        } else if (const auto* usage = std::get_if<chunk::Usage>(&*chunk)) {
            const std::optional<std::int64_t> used = reportedTokens(*usage);
            if (!used) {
                qCWarning(lcAgentLoop, "Ignoring negative token usage from the server: %lld + %lld",
                          static_cast<long long>(usage->promptTokens), static_cast<long long>(usage->completionTokens));
                continue;
            }
            m_tokenUsed = *used;
            forward(cancel, [used = *used](AgentLoopDelegate& d) { d.updateTokenUsed(used); });
        } else if (std::holds_alternative<chunk::Progress>(*chunk)) {
            forwardActivity(cancel);
        } else if (std::holds_alternative<chunk::Done>(*chunk)) {
            turn.toolCalls = table.finish();
        }
    }
    // The session has taken every piece before the turn is acted on, so a stop made while the
    // last pieces showed still drops the turn.
    m_reports.call([] {});
    return turn;
}

void AgentLoop::forwardActivity(const CancellationToken& cancel)
{
    // Activity only keeps the stall watchdog quiet: one note stands for any number that follow
    // it within a short while or while it waits.
    constexpr auto kActivitySpacing = std::chrono::milliseconds(50);
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastActivityPosted < kActivitySpacing || m_activityQueued.exchange(true))
        return;
    m_lastActivityPosted = now;
    m_reports.post([this, cancel] {
        m_activityQueued = false;
        if (!cancel.isCancelled() && m_delegate)
            m_delegate->noteActivity();
    });
}

} // namespace qm
