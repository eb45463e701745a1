/*
 * Carries out one user message as a loop of model turns: a turn is streamed, its reply goes into
 * the window, its tool calls run in order, and their results are there for the next turn to read.
 * The run ends when a reply needs no follow-up, a batch repeats, writes to one file keep failing,
 * the call limit is reached, streaming fails or the user stops it. RunState bounds the corrective
 * messages and starts afresh with each run, while m_window carries the conversation over to later
 * ones.
 */
#include "agent/agent_loop.h"

#include "agent/agent_loop_report.h"
#include "agent/call_arguments.h"
#include "agent/file_reading.h"
#include "agent/loop_texts.h"
#include "agent/preview_checker.h"
#include "agent/run_checks.h"
#include "agent/system_prompt.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUuid>

namespace qm {

// What one run (one user message) carries from turn to turn.
struct AgentLoop::RunState {
    int modelCalls = 0; // calls made before the current one
    // Set once a batch has run; a text or empty reply in between leaves it in place.
    std::optional<QString> previousSignature;
    bool nudged = false;
    int emptyReplies = 0;
    bool acted = false;
    // Paths the model has read, been shown or written in this run; guardRejects() lets edits to
    // them through.
    QSet<QString> readPaths;
    // Failures in a row per path: a successful write sets the count back to 0.
    QHash<QString, int> writeFailures;
    int editRejections = 0;
    int contentFollowUps = 0;
    int previewFollowUps = 0;
};

namespace {

constexpr int kMaxEmptyReplyNudges = 2;
constexpr int kMaxEditRejections = 3;
constexpr int kMaxContentFollowUps = 2;
constexpr int kMaxPreviewFollowUps = 3;
constexpr int kFailuresBeforeStop = 3;
constexpr double kPreviewTimeoutSeconds = 3.0;

// A denial is told from other errors only by how its text starts, so that prefix must stay as it
// is.
bool isDenial(const ToolResult& result)
{
    return result.isError && result.content.startsWith(u"[DENIED]");
}

} // namespace

void AgentLoop::runMessage(const QString& text, const QList<QByteArray>& images, const CancellationToken& cancel)
{
    // Added only while the window is empty, so it stands ahead of the first user message. Unlike
    // that message, it is not reported for storing.
    if (m_window.isEmpty())
        m_window.append(systemPromptMessage(m_projectPath));
    const Message user = images.isEmpty() ? Message::make(Role::user, content::Text{text})
                                          : Message::make(Role::user, content::UserInput{text, images});
    m_window.append(user);
    report([&](AgentLoopDelegate& d) { d.persistMessage(user); });
    runLoop(cancel);
}

// AgentSession counts ended runs by their idle or error reports, so a run must come through here
// exactly once, even one cancelled before its first turn.
void AgentLoop::endRun(const AgentStatus& status)
{
    report([&](AgentLoopDelegate& d) { d.setStatus(status); });
}

void AgentLoop::runLoop(const CancellationToken& cancel)
{
    report([](AgentLoopDelegate& d) { d.setStatus(AgentStatus::streaming()); });
    RunState run;
    if (cancel.isCancelled())
        return endRun(AgentStatus::idle());

    for (;;) {
        compactIfNeeded();
        GenerationConfig config;
        {
            // Read again for every turn, so a model switched during a run is used from the next
            // turn on.
            std::lock_guard lock(m_mutex);
            config.model = m_modelID;
        }
        TurnAccumulator turn;
        try {
            // Handlers are tried in order, so this one must stand before the general one; no
            // status is reported on this way out.
            turn = streamTurn(config, cancel);
        } catch (const GuiHopAborted&) {
            throw;
        } catch (const std::exception& error) {
            return endRun(AgentStatus::error(QString::fromUtf8(error.what())));
        }
        if (cancel.isCancelled())
            return endRun(AgentStatus::idle()); // the partial turn is dropped

        const Message assistant = turn.toMessage();
        m_window.append(assistant);
        report([&](AgentLoopDelegate& d) { d.persistMessage(assistant); });

        Nudge nudge = Nudge::none;
        QString signature;
        const QList<ToolCall> calls = std::get<content::Composite>(assistant.content).toolCalls;
        if (!calls.isEmpty()) {
            // The same batch twice in a row would make no progress, so the second one ends the run
            // before any of its calls is executed.
            signature = batchSignature(turn.toolCalls);
            if (run.previousSignature == signature)
                return endRun(AgentStatus::idle());
            if (runBatch(calls, run, cancel) == BatchEnd::stopRun)
                return endRun(AgentStatus::idle());
            nudge = Nudge::afterBatch;
        } else {
            nudge = checkReply(turn, run);
            if (nudge == Nudge::none)
                return endRun(AgentStatus::idle());
        }

        // The continuation.
        if (run.modelCalls >= kMaxModelCalls - 1)
            return endRun(AgentStatus::error(loop_texts::kLoopLimit));
        // runBatch() also returns continueRun when it is cancelled, and this check then ends the
        // run.
        if (cancel.isCancelled())
            return endRun(AgentStatus::idle());
        switch (nudge) {
        case Nudge::afterBatch:
            run.previousSignature = signature;
            run.acted = true;
            break;
        case Nudge::unmadeChange:
            run.nudged = true;
            run.acted = true;
            break;
        case Nudge::emptyReply:
            ++run.emptyReplies;
            break;
        case Nudge::none:
            break;
        }
        // Counted only when another turn follows: if the limit were 5, the fifth call would see 4
        // here and the check above would end the run.
        ++run.modelCalls;
    }
}

// Appends the corrective message itself but leaves the counters to runLoop(), which updates them
// only if the run goes on.
AgentLoop::Nudge AgentLoop::checkReply(const TurnAccumulator& turn, RunState& run)
{
    const QString reply = turn.text.trimmed();
    if (!reply.isEmpty()) {
        if (run.nudged || !describesUnmadeChange(reply))
            return Nudge::none;
        appendCorrective(loop_texts::kUnmadeChangeNudge);
        return Nudge::unmadeChange;
    }
    // Counted over the whole run: empty replies one and two are nudged, the third ends it. The
    // notice appears only if no batch or unmade-change nudge came before.
    if (run.emptyReplies < kMaxEmptyReplyNudges) {
        appendCorrective(loop_texts::kContinueNudge);
        return Nudge::emptyReply;
    }
    if (!run.acted)
        report([](AgentLoopDelegate& d) { d.appendEmptyResponseNotice(); });
    return Nudge::none;
}

AgentLoop::BatchEnd AgentLoop::runBatch(const QList<ToolCall>& calls, RunState& run, const CancellationToken& cancel)
{
    for (const ToolCall& call : calls) {
        if (cancel.isCancelled())
            return BatchEnd::continueRun;
        if (guardRejects(call, run))
            continue;
        const ToolResult result = executeCall(call, cancel);
        appendToolMessage(call, result);

        // Tested before the write handling, so a denied write does not count as a failure. The
        // remaining calls are skipped, and the model sees the denial in its next turn.
        if (isDenial(result))
            return BatchEnd::continueRun;
        const QString name = call.name.toLower();
        if (name == u"read_file" && !result.isError) {
            if (const auto path = callPath(call))
                run.readPaths.insert(*path);
            continue;
        }
        if (!isWriteTool(name))
            continue;
        if (result.isError) {
            if (afterFailedWrite(call, result, run) == BatchEnd::stopRun)
                return BatchEnd::stopRun;
            continue;
        }
        // Runs after the tool message is appended, so a report of page problems follows the
        // write's result in the window.
        checkPreview(call, run, cancel);
        if (const auto path = callPath(call)) {
            run.writeFailures[*path] = 0;
            run.readPaths.insert(*path);
        }
        return BatchEnd::continueRun; // a successful change ends the batch
    }
    return BatchEnd::continueRun;
}

// Turns back an edit to a file the model has not seen in this run and hands it the content
// instead. A file that cannot be read passes, so the tool itself reports the error.
bool AgentLoop::guardRejects(const ToolCall& call, RunState& run)
{
    if (call.name.toLower() != u"edit_file")
        return false;
    const auto path = callPath(call);
    if (!path || run.readPaths.contains(*path) || run.editRejections >= kMaxEditRejections)
        return false;
    const auto content = readForModel(*path);
    if (!content)
        return false;

    ++run.editRejections;
    // Marked as read because the content follows below; the repeated edit then passes.
    run.readPaths.insert(*path);
    const ToolResult result{call.id, true, loop_texts::kRejectionStart + *path + loop_texts::kRejectionEnd};
    appendToolMessage(call, result);
    appendCorrective(loop_texts::kContentStart + *path + loop_texts::kContentEnd + *content);
    return true;
}

AgentLoop::BatchEnd AgentLoop::afterFailedWrite(const ToolCall& call, const ToolResult& result, RunState& run)
{
    const auto path = callPath(call);
    if (!path)
        return BatchEnd::continueRun;
    // A new path starts at 0, so its third failure in a row gives 3 and stops the run.
    const int failures = ++run.writeFailures[*path];
    if (failures >= kFailuresBeforeStop) {
        const QString stop = loop_texts::kStopStart + QString::number(failures) + loop_texts::kStopMiddle + *path
            + loop_texts::kStopEnd;
        report([&](AgentLoopDelegate& d) { d.appendAssistantText(stop); });
        return BatchEnd::stopRun;
    }
    if (result.content.contains(u"old_string") && run.contentFollowUps < kMaxContentFollowUps) {
        // Spent even if the file turns out unreadable; the limit is shared by all files of the
        // run.
        ++run.contentFollowUps;
        if (const auto content = readForModel(*path))
            appendCorrective(loop_texts::kFollowUpStart + *path + loop_texts::kFollowUpEnd + *content);
    }
    return BatchEnd::continueRun;
}

void AgentLoop::checkPreview(const ToolCall& call, RunState& run, const CancellationToken& cancel)
{
    if (!m_previewChecker)
        return;
    const auto path = callPath(call);
    if (!path)
        return;
    const QString lower = path->toLower();
    if (!lower.endsWith(u".html") && !lower.endsWith(u".htm"))
        return;
    const QString page = locateFile(*path, m_projectPath);

    // Shared with the callback, so a result that arrives after a cancelled wait still has
    // somewhere to go.
    auto outcome = std::make_shared<Handoff<PreviewCheckResult>>();
    m_reports.call([&] {
        m_previewChecker->check(page, kPreviewTimeoutSeconds,
                                [outcome](PreviewCheckResult result) { outcome->put(std::move(result)); });
    });
    const auto result = outcome->wait(cancel); // a stop does not wait for the page
    if (!result)
        return;

    const QString fileName = QFileInfo(page).fileName();
    nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
    arguments["path"] = fileName.toStdString();
    // The model did not make this call: it is only recorded for display, and the window gets just
    // the corrective text below.
    const ToolCall checkCall{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), QStringLiteral("check_preview"),
                             QByteArray::fromStdString(arguments.dump())};
    const ToolResult checkResult{checkCall.id, result->hasProblems, result->summary};
    report([&](AgentLoopDelegate& d) { d.recordToolExecution(checkCall, checkResult); });
    // Past the limit, problems are still recorded above but no longer sent to the model.
    if (result->hasProblems && run.previewFollowUps < kMaxPreviewFollowUps) {
        appendCorrective(loop_texts::kPreviewFollowUpStart + fileName + QStringLiteral(":\n") + result->summary
                         + loop_texts::kPreviewFollowUpEnd);
        ++run.previewFollowUps;
    }
}

void AgentLoop::appendToolMessage(const ToolCall& call, const ToolResult& result)
{
    const Message message = Message::make(Role::tool, content::ToolResultContent{result});
    m_window.append(message);
    report([&](AgentLoopDelegate& d) { d.persistMessage(message); });
    report([&](AgentLoopDelegate& d) { d.recordToolExecution(call, result); });
}

// Goes into the window only, with the user role: it is not reported, so it is neither stored nor
// shown.
void AgentLoop::appendCorrective(const QString& text)
{
    m_window.append(Message::make(Role::user, content::Text{text}));
}

std::optional<QString> AgentLoop::readForModel(const QString& path) const
{
    const FileReadResult file = readLoopFile(locateFile(path, m_projectPath));
    if (file.status != FileReadStatus::ok)
        return std::nullopt;
    return contentForModel(file.text);
}

} // namespace qm
