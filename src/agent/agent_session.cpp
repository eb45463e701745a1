#include "agent/agent_session.h"

#include "agent/agent_loop.h"
#include "agent/call_arguments.h"
#include "agent/probe_preview_checker.h"
#include "agent/session_texts.h"
#include "agent/stall_watchdog.h"
#include "agent/stored_row_encoding.h"
#include "agent/tool_registry.h"
#include "backends/model_backend.h"
#include "backends/postprocess/tool_call_markup.h"
#include "model/session_store.h"
#include "model/stored_history_loader.h"
#include "platform/gui_executor.h"
#include "platform/logging.h"
#include "tools/file_backup_service.h"
#include "tools/git_service.h"

#include <QFutureWatcher>
#include <QVariantMap>

#include <algorithm>

namespace qm {

namespace {

// Tool names whose successful calls change the file named by their "path" argument.
bool changesFile(const QString& lowerCaseName)
{
    return isWriteTool(lowerCaseName) || lowerCaseName == u"create_directory" || lowerCaseName == u"delete_file";
}

bool hasConversation(const QList<Message>& messages)
{
    return std::any_of(messages.begin(), messages.end(), [](const Message& message) {
        return message.role == Role::user || message.role == Role::assistant;
    });
}

} // namespace

AgentLoopSettings loopSettings(const AppSettings& settings)
{
    return {settings.turnByTurnMode, settings.compactionThreshold};
}

AgentSession::AgentSession(std::shared_ptr<ModelBackend> backend, const ModelInfo& model, const QString& projectPath,
                           const AppSettings& settings, SessionStore* store, std::optional<QMSession> resume,
                           AgentSessionOptions options, QObject* parent)
    : QObject(parent)
    , m_projectPath(projectPath)
    , m_store(store)
    , m_modelInfo(model)
    , m_transcript(new TranscriptModel(this))
{
    m_saveRetry.setSingleShot(true);
    m_saveRetry.setInterval(options.saveRetryInterval);
    connect(&m_saveRetry, &QTimer::timeout, this, [this] { saveToStore(false); });
    // What waited for a write of ours in the background (this session's or another's) goes now.
    if (store) {
        connect(store, &SessionStore::backgroundWritesDone, this, [this] {
            if (hasUnsavedChanges())
                saveToStore(false);
        });
    }
    if (backend->id() != QLatin1String(kOnDeviceBackendID)) {
        m_watchdog = new StallWatchdog(options.stallTimeoutSeconds, options.stallCheckIntervalSeconds, this);
        connect(m_watchdog, &StallWatchdog::stalled, this, &AgentSession::onStalled);
    }

    const QString root = projectPath.isEmpty() ? QStringLiteral("/") : projectPath;
    const bool resumed = resume.has_value();
    m_qmSession = resumed ? *resume : QMSession::make(projectPath, model.huggingFaceRepo, backend->id());
    m_qmSession.backendID = backend->id();
    m_qmSession.modelID = model.huggingFaceRepo;
    // A new session whose insert fails is inserted by the next save instead.
    m_sessionInStore = resumed;
    saveStoredSession();

    AgentLoopServices services;
    services.backend = std::move(backend);
    services.tools = std::make_shared<const ToolRegistry>(ToolRegistry::makeDefault());
    services.fileBackup = std::make_shared<FileBackupServiceImpl>();
    services.git = std::make_shared<GitServiceImpl>(root);
    services.gui = std::make_shared<GuiExecutor>();
    services.previewChecker = options.previewChecker ? std::move(options.previewChecker) : makeProbePreviewChecker();
    m_loop = std::make_unique<AgentLoop>(std::move(services), loopSettings(settings), m_qmSession.projectPath,
                                         m_qmSession.modelID);
    // The budget shown is the one compaction works with: the model's context length.
    m_tokenLimit = model.contextLength > 0 ? model.contextLength : AgentLoop::kContextLimit;
    m_loop->setContextLimit(m_tokenLimit);

    // The delegate is in place before any message can be sent, so a message is reported; the
    // stored history is read and decoded in the background, and no message is taken until it is
    // in the transcript and the loop's window.
    m_loop->setDelegate(this);
    if (resumed && store)
        startHistoryLoad(*store);
}

void AgentSession::startHistoryLoad(const SessionStore& store)
{
    m_modelBeforeLoad = m_modelInfo.huggingFaceRepo;
    m_historyLoader = std::make_unique<StoredHistoryLoader>(store, m_qmSession.id);
    connect(m_historyLoader.get(), &StoredHistoryLoader::progressChanged, this, &AgentSession::loadingChanged);
    connect(m_historyLoader.get(), &StoredHistoryLoader::finished, this, &AgentSession::takeHistory);
}

void AgentSession::takeHistory(const LoadedHistory& loaded)
{
    // Called from the loader's own signal: it goes once the signal has returned.
    m_historyLoader.release()->deleteLater();
    if (!loaded.error.isEmpty()) {
        qCWarning(lcAgentSession).noquote() << "Could not read the stored conversation:" << loaded.error;
        m_historyError = session_texts::kHistoryUnreadable + loaded.error;
        changeStatus(AgentStatus::error(m_historyError));
    } else if (!loaded.messages.isEmpty()) {
        m_transcript->reset(loaded.messages);
        m_loop->seedWindow(loaded.messages);
        if (m_modelInfo.huggingFaceRepo != m_modelBeforeLoad && hasConversation(loaded.messages))
            append(Role::system, content::Notice{session_texts::kModelSwitchStart + m_modelInfo.displayName});
    }
    emit loadingChanged();
}

double AgentSession::loadProgress() const
{
    return m_historyLoader ? m_historyLoader->progress() : 1.0;
}

AgentSession::~AgentSession()
{
    m_loop->setDelegate(nullptr);
    m_loop.reset();
}

AgentSession::Status AgentSession::statusKind() const
{
    switch (m_status.kind) {
    case AgentStatus::Kind::idle:
        return Status::Idle;
    case AgentStatus::Kind::streaming:
        return Status::Streaming;
    case AgentStatus::Kind::awaitingApproval:
        return Status::AwaitingApproval;
    case AgentStatus::Kind::error:
        return Status::Error;
    }
    return Status::Idle;
}

bool AgentSession::isBusy() const
{
    return m_endedRuns < m_acceptedRuns && !m_stoppedSinceAccept;
}

void AgentSession::updateBusy(const std::function<void()>& change)
{
    const bool before = isBusy();
    change();
    if (isBusy() != before)
        emit busyChanged();
}

QVariantList AgentSession::pendingApprovalList() const
{
    QVariantList out;
    for (const ToolApprovalRequest& request : m_pendingApprovals) {
        out << QVariantMap{{QStringLiteral("id"), request.id.toString(QUuid::WithoutBraces)},
                           {QStringLiteral("toolName"), request.call.name},
                           {QStringLiteral("arguments"), QString::fromUtf8(request.call.arguments)},
                           {QStringLiteral("riskLevel"), riskLevelText(request.riskLevel)},
                           {QStringLiteral("hasDiff"), request.diffPreview.has_value()}};
    }
    return out;
}

void AgentSession::send(const QString& text, const QList<QByteArray>& images)
{
    if (!acceptsMessages() || isBusy() || m_status.kind == AgentStatus::Kind::streaming
        || m_status.kind == AgentStatus::Kind::awaitingApproval)
        return;
    updateBusy([this] {
        ++m_acceptedRuns;
        m_stoppedSinceAccept = false;
    });
    append(Role::user, images.isEmpty() ? MessageContent(content::Text{text}) : content::UserInput{text, images});
    setStreaming({}, {});

    m_runCancel = CancellationToken();
    const quint64 run = m_acceptedRuns;
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, run] {
        noteRunEnded(run);
        watcher->deleteLater();
    });
    watcher->setFuture(m_loop->send(text, images, m_runCancel));
}

void AgentSession::noteRunEnded(quint64 run)
{
    updateBusy([this, run] { m_endedRuns = std::max(m_endedRuns, std::min(run, m_acceptedRuns)); });
}

void AgentSession::stop()
{
    m_runCancel.cancel();
    updateBusy([this] { m_stoppedSinceAccept = true; });
    changeStatus(AgentStatus::idle());
}

void AgentSession::approve(const ToolApprovalRequest& request)
{
    noteDecision(request.id);
    m_loop->approve(request);
}

void AgentSession::deny(const ToolApprovalRequest& request, const std::optional<QString>& note)
{
    noteDecision(request.id);
    m_loop->deny(request, note);
}

void AgentSession::noteDecision(const QUuid& requestId)
{
    removePendingApproval(requestId);
    if (m_status.kind == AgentStatus::Kind::awaitingApproval && m_pendingApprovals.isEmpty())
        changeStatus(AgentStatus::streaming()); // the run goes on with the decision
}

void AgentSession::switchModel(const ModelInfo& model)
{
    // While the history loads, its arrival adds the notice.
    if (model.huggingFaceRepo != m_modelInfo.huggingFaceRepo && hasConversation(messages()))
        append(Role::system, content::Notice{session_texts::kModelSwitchStart + model.displayName});

    const bool changed = !(model == m_modelInfo);
    m_modelInfo = model;
    setTokenLimit(model.contextLength > 0 ? model.contextLength : AgentLoop::kContextLimit);
    m_qmSession.modelID = model.huggingFaceRepo;
    m_loop->setModelID(model.huggingFaceRepo);
    m_loop->setContextLimit(m_tokenLimit);
    saveStoredSession();
    if (changed)
        emit modelChanged();
}

void AgentSession::applySettings(const AppSettings& settings)
{
    m_loop->setSettings(loopSettings(settings));
}

void AgentSession::changeStatus(const AgentStatus& status)
{
    const bool changed = !(status == m_status);
    m_status = status;
    if (status.kind == AgentStatus::Kind::streaming) {
        if (m_watchdog)
            m_watchdog->start();
    } else {
        if (m_watchdog)
            m_watchdog->stop();
        if (status.kind == AgentStatus::Kind::idle)
            commitStreaming();
    }
    if (changed)
        emit statusChanged();
}

void AgentSession::onStalled()
{
    if (m_status.kind != AgentStatus::Kind::streaming)
        return;
    const auto seconds = static_cast<long long>(m_watchdog->timeoutSeconds());
    append(Role::assistant,
           content::Text{session_texts::kStallStart + QString::number(seconds) + session_texts::kStallEnd});
    stop();
}

void AgentSession::setStatus(const AgentStatus& status)
{
    // Every run ends with exactly one idle or error report, in the order the runs were accepted.
    if (status.kind == AgentStatus::Kind::idle || status.kind == AgentStatus::Kind::error)
        noteRunEnded(m_endedRuns + 1);
    changeStatus(status);
    if (status.kind == AgentStatus::Kind::error) {
        // A failed run keeps what it streamed on screen, followed by the reason (neither is
        // stored): the status mark alone only says that something went wrong.
        commitStreaming();
        if (!status.errorMessage.isEmpty())
            append(Role::assistant, content::Text{session_texts::kRunFailedStart + status.errorMessage});
    }
}

void AgentSession::commitStreaming()
{
    if (m_streamingText.isEmpty() && m_streamingReasoning.isEmpty())
        return;
    const QString text = stripToolCallMarkup(m_streamingText);
    const QString reasoning = m_streamingReasoning;
    setStreaming({}, {});
    if (text.isEmpty() && reasoning.isEmpty())
        return;
    append(Role::assistant, content::Composite{text.isEmpty() ? std::nullopt : std::optional(text),
                                               reasoning.isEmpty() ? std::nullopt : std::optional(reasoning),
                                               {}});
}

void AgentSession::appendStreamedText(const QString& delta)
{
    if (!delta.isEmpty()) {
        m_streamingText += delta;
        emit streamingTextChanged();
    }
    noteActivity();
}

void AgentSession::appendStreamedReasoning(const QString& delta)
{
    if (!delta.isEmpty()) {
        m_streamingReasoning += delta;
        emit streamingReasoningChanged();
    }
    noteActivity();
}

void AgentSession::noteActivity()
{
    if (m_watchdog)
        m_watchdog->noteOutput();
}

void AgentSession::persistMessage(const Message& message)
{
    if (!m_store)
        return;
    QFuture<QMMessage> row = encodeStoredRow(message);
    if (!row.isFinished())
        row.then(this, [this](const QMMessage&) { saveToStore(false); });
    m_unsavedMessages.append(std::move(row));
    emit unsavedMessageCountChanged();
    saveToStore(false);
}

void AgentSession::updateTokens(std::int64_t used, std::int64_t limit)
{
    setTokenUsed(used);
    setTokenLimit(limit);
}

void AgentSession::updateTokenUsed(std::int64_t used)
{
    setTokenUsed(used);
}

void AgentSession::recordToolExecution(const ToolCall& call, const ToolResult& result)
{
    noteActivity();
    // The text this turn streamed goes above its tool rows, as a resumed session shows it.
    commitStreaming();
    append(Role::assistant, content::ToolCalls{{call}});
    append(Role::tool, content::ToolResultContent{result});

    if (result.isError || !changesFile(call.name.toLower()))
        return;
    if (const auto path = callPath(call))
        emit fileWritten(QUrl::fromLocalFile(locateFile(*path, m_projectPath)));
}

void AgentSession::enqueueApproval(const ToolApprovalRequest& request)
{
    // The text this turn streamed stays in view above the card: the streaming bubble shows only
    // while the session streams.
    commitStreaming();
    // The status goes first, so a decision made at once from a change handler leaves the
    // session streaming.
    m_pendingApprovals.append(request);
    changeStatus(AgentStatus::awaitingApproval());
    emit pendingApprovalsChanged();
}

void AgentSession::withdrawApproval(const ToolApprovalRequest& request)
{
    removePendingApproval(request.id);
    emit approvalWithdrawn(request.id);
}

void AgentSession::appendAssistantText(const QString& text)
{
    append(Role::assistant, content::Text{text});
}

void AgentSession::appendEmptyResponseNotice()
{
    append(Role::assistant, content::Text{session_texts::kEmptyResponse});
}

void AgentSession::removePendingApproval(const QUuid& id)
{
    const auto removed = m_pendingApprovals.removeIf([&](const ToolApprovalRequest& r) { return r.id == id; });
    if (removed > 0)
        emit pendingApprovalsChanged();
}

void AgentSession::append(Role role, MessageContent content)
{
    m_transcript->append(Message::make(role, std::move(content)));
}

void AgentSession::setStreaming(QString text, QString reasoning)
{
    if (text != m_streamingText) {
        m_streamingText = std::move(text);
        emit streamingTextChanged();
    }
    if (reasoning != m_streamingReasoning) {
        m_streamingReasoning = std::move(reasoning);
        emit streamingReasoningChanged();
    }
}

void AgentSession::setTokenUsed(std::int64_t used)
{
    if (used == m_tokenUsed)
        return;
    m_tokenUsed = used;
    emit tokenUsedChanged();
}

void AgentSession::setTokenLimit(std::int64_t limit)
{
    if (limit == m_tokenLimit)
        return;
    m_tokenLimit = limit;
    emit tokenLimitChanged();
}

void AgentSession::saveStoredSession()
{
    saveToStore(true);
}

void AgentSession::saveToStore(bool updateSession, std::optional<QDeadlineTimer> deadline)
{
    if (!m_store)
        return;
    m_sessionUpdateOwed = m_sessionUpdateOwed || updateSession;
    const int usualWait = m_store->busyTimeout();
    // Each step may wait for another connection's lock only until the deadline.
    const auto waitUntilDeadline = [&] {
        if (deadline)
            m_store->setBusyTimeout(int(std::max<qint64>(0, deadline->remainingTime())));
    };
    // A write of ours in the background holds the store's lock longer than this connection waits
    // for it: writes here wait until it is done (backgroundWritesDone()) instead of failing.
    // Closing waits for it here; it ends on its own, within its short lock wait.
    if (deadline)
        m_store->waitForBackgroundWrites();
    const auto ownWriteUnderWay = [&] { return !deadline && m_store->isWritingInBackground(); };
    try {
        bool waiting = false;
        if (!m_sessionInStore) {
            waiting = ownWriteUnderWay();
            if (!waiting) {
                waitUntilDeadline();
                m_store->insertSession(m_qmSession);
                m_sessionInStore = true;
                m_sessionUpdateOwed = false; // inserted as it stands
            }
        }
        while (!waiting && !m_unsavedMessages.isEmpty()) {
            QFuture<QMMessage>& next = m_unsavedMessages.first();
            if (!next.isFinished()) {
                if (!deadline)
                    break; // written when its encoding is done
                next.waitForFinished(); // closing: work that ends on its own
            }
            // Closing writes what is left here, under the deadline.
            if (!m_backgroundWrite && !deadline && !m_store->isInMemory()
                && next.result().contentJSON.size() >= kBackgroundWriteSize) {
                m_backgroundWrite = m_store->appendMessageInBackground(m_qmSession.id, next.result());
                // A child watcher: nothing arrives once the session is gone. Queued, since a
                // write that failed at once would otherwise re-enter this loop.
                auto* watcher = new QFutureWatcher<QDateTime>(this);
                connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
                    watcher->deleteLater();
                    saveToStore(false);
                }, Qt::QueuedConnection);
                watcher->setFuture(*m_backgroundWrite);
            }
            if (m_backgroundWrite) {
                if (!m_backgroundWrite->isFinished()) {
                    if (!deadline)
                        break; // saved when the write is done
                    // Closing: a write under way ends on its own, within its short lock wait.
                    m_backgroundWrite->waitForFinished();
                }
                // A refused write is started again at the next try.
                const QFuture<QDateTime> written = *std::exchange(m_backgroundWrite, std::nullopt);
                m_qmSession.updatedAt = written.result();
            } else {
                waiting = ownWriteUnderWay();
                if (waiting)
                    break;
                waitUntilDeadline();
                m_qmSession.updatedAt = m_store->appendMessage(m_qmSession.id, next.result());
            }
            m_unsavedMessages.removeFirst();
            emit unsavedMessageCountChanged();
        }
        // The session's row waits for a write under way, which holds the store's lock.
        if (!waiting && m_sessionUpdateOwed && !m_backgroundWrite) {
            waiting = ownWriteUnderWay();
            if (!waiting) {
                waitUntilDeadline();
                m_store->updateSession(m_qmSession);
                m_sessionUpdateOwed = false;
            }
        }
        if (!waiting) {
            m_saveRetry.stop();
            setStoreError({}, {});
        }
    } catch (const StoreError& error) {
        setStoreError(session_texts::conversationNotSaved(QString::fromUtf8(error.what())), QString::fromUtf8(error.what()));
        if (!m_saveRetry.isActive())
            m_saveRetry.start();
    }
    if (deadline)
        m_store->setBusyTimeout(usualWait);
}

bool AgentSession::hasUnsavedChanges() const
{
    return m_store && (!m_sessionInStore || m_sessionUpdateOwed || !m_unsavedMessages.isEmpty());
}

std::optional<QString> AgentSession::saveKeptBack(QDeadlineTimer deadline)
{
    if (hasUnsavedChanges())
        saveToStore(false, deadline);
    if (m_unsavedMessages.isEmpty())
        return std::nullopt;
    return m_storeErrorReason;
}

void AgentSession::setStoreError(const QString& error, const QString& reason)
{
    m_storeErrorReason = reason;
    if (error == m_storeError)
        return;
    // Logged once per new reason: a refusal tried again every few seconds says nothing new.
    if (!error.isEmpty())
        qCWarning(lcAgentSession).noquote() << "Could not save the conversation:" << reason;
    m_storeError = error;
    emit storeErrorChanged();
}

} // namespace qm
