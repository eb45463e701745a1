#pragma once

#include "agent/agent_loop_delegate.h"
#include "agent/agent_loop_settings.h"
#include "agent/transcript_model.h"
#include "model/app_settings.h"
#include "model/conversation.h"
#include "model/model_info.h"
#include "model/session_records.h"
#include "model/tool_types.h"
#include "platform/cancellation.h"

#include <QDeadlineTimer>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qm {

class AgentLoop;
class ModelBackend;
class PreviewChecker;
class SessionStore;
class StallWatchdog;
class StoredHistoryLoader;
struct LoadedHistory;

// What a session may be given beyond its conversation; the defaults are the application's.
struct AgentSessionOptions {
    // Silence after output, in seconds, after which a streaming run counts as stalled.
    double stallTimeoutSeconds = 300;
    // How often the stall watchdog looks, in seconds.
    double stallCheckIntervalSeconds = 5;
    // Checks written HTML pages; none means the preview probe of the process.
    std::shared_ptr<PreviewChecker> previewChecker;
    // After a save the store refused, how long until what was kept back is tried again.
    std::chrono::milliseconds saveRetryInterval{2000};
};

// The loop options a session takes from the application settings.
AgentLoopSettings loopSettings(const AppSettings& settings);

// One conversation as the agent panel sees it: it owns the conversation's agent loop, reports
// what the loop does (transcript, status, streamed text, approvals, tokens), stores exactly the
// messages the loop hands it, and carries the user's commands to the loop.
//
// Threading: a GUI-thread object; every method is called there, and every loop report arrives
// there. Destroying the session stops its run and waits for the loop's thread to finish.
class AgentSession final : public QObject, private AgentLoopDelegate {
    Q_OBJECT
    Q_PROPERTY(qm::TranscriptModel* transcript READ transcript CONSTANT)
    Q_PROPERTY(Status status READ statusKind NOTIFY statusChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY statusChanged)
    Q_PROPERTY(bool busy READ isBusy NOTIFY busyChanged)
    Q_PROPERTY(QVariantList pendingApprovals READ pendingApprovalList NOTIFY pendingApprovalsChanged)
    Q_PROPERTY(QString streamingText READ streamingText NOTIFY streamingTextChanged)
    Q_PROPERTY(QString streamingReasoning READ streamingReasoning NOTIFY streamingReasoningChanged)
    Q_PROPERTY(qint64 tokenUsed READ tokenUsed NOTIFY tokenUsedChanged)
    Q_PROPERTY(qint64 tokenLimit READ tokenLimit NOTIFY tokenLimitChanged)
    Q_PROPERTY(QString modelId READ modelId NOTIFY modelChanged)
    Q_PROPERTY(QString modelDisplayName READ modelDisplayName NOTIFY modelChanged)
    Q_PROPERTY(QString projectPath READ projectPath CONSTANT)
    Q_PROPERTY(bool loading READ isLoading NOTIFY loadingChanged)
    Q_PROPERTY(double loadProgress READ loadProgress NOTIFY loadingChanged)
    Q_PROPERTY(bool acceptsMessages READ acceptsMessages NOTIFY loadingChanged)
    Q_PROPERTY(QString storeError READ storeError NOTIFY storeErrorChanged)

public:
    // The on-device backend, whose long silent turns are normal: it gets no stall watchdog.
    static constexpr const char* kOnDeviceBackendID = "embedded-mlx";

    enum class Status { Idle, Streaming, AwaitingApproval, Error };
    Q_ENUM(Status)

    // A new conversation (resume empty) or a stored one to continue. `store` may be null (nothing
    // is stored then); it must outlive the session or be destroyed as a QObject (the session
    // notices). A resumed session takes the backend and the model given here; its history is read
    // and decoded off the GUI thread (loading() meanwhile) and fills the transcript and the loop's
    // window before any message is taken.
    AgentSession(std::shared_ptr<ModelBackend> backend, const ModelInfo& model, const QString& projectPath,
                 const AppSettings& settings, SessionStore* store, std::optional<QMSession> resume,
                 AgentSessionOptions options = {}, QObject* parent = nullptr);
    // Stops the run and joins the loop's thread. Never delete a session from inside a slot
    // connected to one of its signals (the loop waits for that report): use deleteLater().
    ~AgentSession() override;

    // Sends a user message (with PNG images) unless a run is under way: while the session is
    // busy, streaming or waiting for an approval, or does not accept messages, it is dropped. An
    // accepted message makes the session busy at once; after stop() the next message is accepted
    // and runs once the stopped run has ended.
    Q_INVOKABLE void send(const QString& text, const QList<QByteArray>& images = {});
    // Stops the running run (a running tool or a pending approval ends first) and goes idle.
    Q_INVOKABLE void stop();
    // The user's decision on a request; its card goes away. Deciding twice changes nothing.
    void approve(const ToolApprovalRequest& request);
    void deny(const ToolApprovalRequest& request, const std::optional<QString>& note);
    // Another model for the following turns; a notice marks the switch in a conversation
    // that already has user or assistant messages.
    void switchModel(const ModelInfo& model);
    // New settings for the loop; in effect for its next read of them.
    void applySettings(const AppSettings& settings);

    TranscriptModel* transcript() const { return m_transcript; }
    const QList<Message>& messages() const { return m_transcript->messages(); }
    const AgentStatus& status() const { return m_status; }
    Status statusKind() const;
    QString errorMessage() const { return m_status.errorMessage; }
    // A message has been accepted and its run has not ended or been stopped.
    bool isBusy() const;
    const QList<ToolApprovalRequest>& pendingApprovals() const { return m_pendingApprovals; }
    QVariantList pendingApprovalList() const;
    const QString& streamingText() const { return m_streamingText; }
    const QString& streamingReasoning() const { return m_streamingReasoning; }
    qint64 tokenUsed() const { return m_tokenUsed; }
    qint64 tokenLimit() const { return m_tokenLimit; }
    const ModelInfo& modelInfo() const { return m_modelInfo; }
    QString modelId() const { return m_modelInfo.huggingFaceRepo; }
    QString modelDisplayName() const { return m_modelInfo.displayName; }
    const QString& projectPath() const { return m_projectPath; }
    // The stored conversation as this session last wrote it.
    const QMSession& storedSession() const { return m_qmSession; }
    bool hasStallWatchdog() const { return m_watchdog != nullptr; }
    // The stored history is still being read and decoded.
    bool isLoading() const { return m_historyLoader != nullptr; }
    // How far that has come, 0 to 1 (1 when nothing loads).
    double loadProgress() const;
    // Messages can be sent: the history is loaded (and could be read).
    bool acceptsMessages() const { return !isLoading() && m_historyError.isEmpty(); }
    // Why the last save to the store failed, for the user; empty once a save works.
    const QString& storeError() const { return m_storeError; }
    // Messages the store refused so far, or that are still being encoded for it, kept in memory
    // until a save works.
    int unsavedMessageCount() const { return int(m_unsavedMessages.size()); }
    // Something the store refused (the session, its fields or messages) waits to be saved.
    bool hasUnsavedChanges() const;
    // Tries once more to save what was kept back, waiting for another connection's lock until
    // `deadline` at most (for closing). Returns the store's reason when messages stay unsaved.
    std::optional<QString> saveKeptBack(QDeadlineTimer deadline);

signals:
    void statusChanged();
    void busyChanged();
    void pendingApprovalsChanged();
    void streamingTextChanged();
    void streamingReasoningChanged();
    void tokenUsedChanged();
    void tokenLimitChanged();
    void modelChanged();
    // Loading the stored history started, progressed or ended.
    void loadingChanged();
    void storeErrorChanged();
    // unsavedMessageCount() changed.
    void unsavedMessageCountChanged();
    // A tool changed the file at this URL.
    void fileWritten(const QUrl& url);
    // A request stopped waiting without the user's decision (the run was stopped).
    void approvalWithdrawn(const QUuid& requestId);

private:
    // Reports from the loop (AgentLoopDelegate), GUI thread.
    void setStatus(const AgentStatus& status) override;
    void commitStreaming() override;
    void appendStreamedText(const QString& delta) override;
    void appendStreamedReasoning(const QString& delta) override;
    void noteActivity() override;
    void persistMessage(const Message& message) override;
    void updateTokens(std::int64_t used, std::int64_t limit) override;
    void updateTokenUsed(std::int64_t used) override;
    void recordToolExecution(const ToolCall& call, const ToolResult& result) override;
    void enqueueApproval(const ToolApprovalRequest& request) override;
    void withdrawApproval(const ToolApprovalRequest& request) override;
    void appendAssistantText(const QString& text) override;
    void appendEmptyResponseNotice() override;

    // The only place the status changes, with its side effects on the watchdog and the stream.
    void changeStatus(const AgentStatus& status);
    void onStalled();
    void noteRunEnded(quint64 run);
    // Runs `change` and announces a change of isBusy().
    void updateBusy(const std::function<void()>& change);
    // The card of a decided request goes; with none left the run is streaming again.
    void noteDecision(const QUuid& requestId);
    void removePendingApproval(const QUuid& id);
    void append(Role role, MessageContent content);
    void setStreaming(QString text, QString reasoning);
    void setTokenUsed(std::int64_t used);
    void setTokenLimit(std::int64_t limit);
    void saveStoredSession();
    // Saves to the store: the session while it is not stored yet, then the messages kept back in
    // order, then the session's fields when asked or still owed; keeps the outcome in
    // storeError(). A refusal is tried again after the retry interval. With a deadline each step
    // waits for a lock until then instead of the store's usual short wait.
    void saveToStore(bool updateSession, std::optional<QDeadlineTimer> deadline = std::nullopt);
    void setStoreError(const QString& error, const QString& reason);
    void startHistoryLoad(const SessionStore& store);
    void takeHistory(const LoadedHistory& loaded);

    const QString m_projectPath;
    const QPointer<SessionStore> m_store;
    QMSession m_qmSession;
    bool m_sessionInStore = false; // m_qmSession has been inserted (or was resumed from the store)
    QString m_storeError;
    QString m_storeErrorReason; // the store's own words for m_storeError
    // Oldest first; written before anything else. A large message's row may still be encoding
    // on the thread pool; it is written once it is done.
    QList<QFuture<QMMessage>> m_unsavedMessages;
    // The first of them, when it is that large, being written off the GUI thread: it stays
    // unsaved until the write is done, and nothing else is written meanwhile.
    std::optional<QFuture<QDateTime>> m_backgroundWrite;
    bool m_sessionUpdateOwed = false; // a refused update of the session's fields
    QTimer m_saveRetry; // runs while something refused waits to be saved
    ModelInfo m_modelInfo;
    TranscriptModel* m_transcript; // child
    StallWatchdog* m_watchdog = nullptr; // child; none for the on-device backend

    AgentStatus m_status = AgentStatus::idle();
    QList<ToolApprovalRequest> m_pendingApprovals;
    QString m_streamingText;
    QString m_streamingReasoning;
    std::int64_t m_tokenUsed = 0;
    std::int64_t m_tokenLimit = 8192;

    // Runs are numbered as they are accepted; they end in the same order.
    quint64 m_acceptedRuns = 0;
    quint64 m_endedRuns = 0;
    bool m_stoppedSinceAccept = false;
    CancellationToken m_runCancel; // the latest accepted run's

    std::unique_ptr<StoredHistoryLoader> m_historyLoader; // while the history loads
    QString m_modelBeforeLoad;
    QString m_historyError; // the stored history could not be read

    std::unique_ptr<AgentLoop> m_loop; // last: destroyed (and joined) first
};

} // namespace qm
