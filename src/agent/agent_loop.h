#pragma once

#include "agent/agent_loop_settings.h"
#include "agent/approval_mailbox.h"
#include "agent/context_window.h"
#include "agent/turn_accumulator.h"
#include "backends/model_backend.h"
#include "model/conversation.h"
#include "model/tool_types.h"
#include "platform/cancellation.h"
#include "platform/gui_report_queue.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace qm {

class AgentLoopDelegate;
class GuiExecutor;
class PreviewChecker;
class SerialWorker;
class ToolRegistry;

// What a session hands to its agent loop.
struct AgentLoopServices {
    std::shared_ptr<ModelBackend> backend;
    std::shared_ptr<const ToolRegistry> tools;
    std::shared_ptr<GitServicing> git;
    std::shared_ptr<FileBackupService> fileBackup;
    std::shared_ptr<GuiExecutor> gui;                // reports and session reads hop through it
    std::shared_ptr<PreviewChecker> previewChecker;  // optional: no page checks without it
};

// The agent's turn engine for one conversation. It runs on a worker thread of its own: every
// command (seed, send) is queued there and runs to its end before the next one starts, so two
// messages never run two turn loops at once. Reports reach the delegate on the GUI thread in the
// order the loop made them: what streams in (text, reasoning, activity, token counts) is posted
// without waiting, everything else is a blocking hop that runs after whatever was posted before. Approvals and decisions, settings and the model id may change while
// a run is going on. All public methods are called on the GUI thread.
class AgentLoop final {
public:
    // The token budget of the window until the model's own is set.
    static constexpr std::int64_t kContextLimit = 8192;
    // Model calls one user message may make.
    static constexpr int kMaxModelCalls = 30;

    AgentLoop(AgentLoopServices services, AgentLoopSettings settings, QString projectPath, QString modelID);
    // Cancels a running run, ends its waits and waits for the worker thread to finish.
    ~AgentLoop();
    AgentLoop(const AgentLoop&) = delete;
    AgentLoop& operator=(const AgentLoop&) = delete;

    // The session to report to, or none. Read only on the GUI thread, so clearing it there before
    // the session goes away is safe.
    void setDelegate(AgentLoopDelegate* delegate);
    AgentLoopDelegate* delegate() const;

    // Fills an empty window from a resumed session's history (queued like a message).
    QFuture<void> seedWindow(QList<Message> history);
    // One user message and its whole run, queued behind any run in progress. Cancelling `cancel`
    // stops the run at its next check point and ends an approval wait as a denial. The future
    // finishes when the run has ended; every outcome is reported through the status.
    QFuture<void> send(QString text, QList<QByteArray> images, CancellationToken cancel);

    // The user's decision on the pending request (matched by id; anything else is ignored).
    void approve(const ToolApprovalRequest& request);
    void deny(const ToolApprovalRequest& request, std::optional<QString> note);

    // Replaces the options; a running run reads them at its next use.
    void setSettings(const AgentLoopSettings& settings);
    AgentLoopSettings settings() const;
    // The model of every later model call.
    void setModelID(const QString& modelID);
    // The token budget from the next compaction check on: the model's context length; 0 or less
    // means kContextLimit.
    void setContextLimit(std::int64_t limit);

    // A copy of the window, taken on the loop's thread once the queued work before it has run.
    QFuture<QList<Message>> conversationWindow();

private:
    struct RunState;
    enum class BatchEnd { continueRun, stopRun };
    enum class Nudge { none, afterBatch, unmadeChange, emptyReply };

    // Reports, skipped without a delegate: report() is a blocking hop to the GUI thread; forward()
    // posts a streamed piece without waiting, dropped once `cancel` is cancelled.
    template<class F>
    void report(F&& call);
    template<class F>
    void forward(const CancellationToken& cancel, F call);
    // Posts one noteActivity() unless one is still waiting to run or one was posted just before.
    void forwardActivity(const CancellationToken& cancel);

    // The turn loop and its parts (on the worker thread).
    void runMessage(const QString& text, const QList<QByteArray>& images, const CancellationToken& cancel);
    void runLoop(const CancellationToken& cancel);
    void endRun(const AgentStatus& status);
    void compactIfNeeded();
    // Reports the tokens in use (the last model count, else the window's estimate) and the
    // budget to the session; the figures reported, or none for an empty window.
    struct TokenFigures {
        std::int64_t used = 0;
        std::int64_t limit = 0;
    };
    std::optional<TokenFigures> reportTokenFigures();
    TurnAccumulator streamTurn(const GenerationConfig& config, const CancellationToken& cancel);
    BatchEnd runBatch(const QList<ToolCall>& calls, RunState& run, const CancellationToken& cancel);
    Nudge checkReply(const TurnAccumulator& turn, RunState& run);
    bool guardRejects(const ToolCall& call, RunState& run);
    BatchEnd afterFailedWrite(const ToolCall& call, const ToolResult& result, RunState& run);
    void checkPreview(const ToolCall& call, RunState& run, const CancellationToken& cancel);
    ToolResult executeCall(const ToolCall& call, const CancellationToken& cancel);
    void appendToolMessage(const ToolCall& call, const ToolResult& result);
    void appendCorrective(const QString& text);
    std::optional<QString> readForModel(const QString& path) const;

    std::shared_ptr<ModelBackend> m_backend;
    std::shared_ptr<const ToolRegistry> m_tools;
    std::shared_ptr<GitServicing> m_git;
    std::shared_ptr<FileBackupService> m_fileBackup;
    std::shared_ptr<GuiExecutor> m_gui;
    std::shared_ptr<PreviewChecker> m_previewChecker;
    const QString m_projectPath;

    mutable std::mutex m_mutex;     // guards m_settings, m_modelID and m_contextLimit
    AgentLoopSettings m_settings;
    QString m_modelID;
    std::int64_t m_contextLimit = kContextLimit;

    AgentLoopDelegate* m_delegate = nullptr; // GUI thread only
    ApprovalMailbox m_approvals;             // thread-safe

    // Worker thread only.
    ContextWindow m_window;
    std::int64_t m_tokenUsed = 0;
    std::chrono::steady_clock::time_point m_lastActivityPosted;

    CancellationToken m_lifetime;            // cancelled when the loop goes away
    GuiReportQueue m_reports;                // every report to the delegate goes through it
    std::atomic<bool> m_activityQueued = false;
    std::unique_ptr<SerialWorker> m_worker;  // last: joined first
};

} // namespace qm
