/*
 * Runs a real AgentLoop with scripted surroundings: a backend that plays prepared replies, tools
 * with given results, a delegate that records reports and a temporary project folder. A test calls
 * makeLoop first, sets hooks on the delegate if it needs them and then calls run, which serves GUI
 * events until the run has ended. After that it compares the backend's requests, the tools'
 * counters, the delegate's lists and the conversation window. The backend's records are guarded by
 * a mutex and the tool counters are atomic, while the delegate has no lock and notes when it is
 * called off the GUI thread.
 */
#pragma once

#include "agent/agent_loop.h"
#include "agent/agent_loop_delegate.h"
#include "agent/preview_checker.h"
#include "agent/tool_registry.h"
#include "backends/model_backend.h"
#include "platform/gui_executor.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>

namespace qmtest {

using namespace qm;

// One step of a scripted model reply.
struct Step {
    // A chunk is sent and the reply goes on. fail and stall end the playing at once, so steps
    // placed after them are never reached.
    enum class Kind { chunk, fail, stall };
    Kind kind = Kind::chunk;
    // Read only for Kind::chunk; fail and stall carry Done just to fill the field.
    StreamChunk chunk = chunk::Done{};
    QString error;

    static Step text(const QString& t) { return {Kind::chunk, chunk::Text{t}, {}}; }
    static Step reasoning(const QString& t) { return {Kind::chunk, chunk::Reasoning{t}, {}}; }
    static Step usage(std::int64_t prompt, std::int64_t completion) { return {Kind::chunk, chunk::Usage{prompt, completion}, {}}; }
    // The optional parts can be left out, so a test can spread one tool call over several
    // fragments with the same index.
    static Step fragment(std::int64_t index, std::optional<QString> id, std::optional<QString> name, std::optional<QString> args)
    {
        return {Kind::chunk, chunk::ToolCallDelta{PartialToolCall{index, id, name, args}}, {}};
    }
    static Step done() { return {Kind::chunk, chunk::Done{}, {}}; }
    static Step fail(const QString& message) { return {Kind::fail, chunk::Done{}, message}; }
    // The stream stays open without a further chunk until the reader stops.
    static Step stall() { return {Kind::stall, chunk::Done{}, {}}; }
};
using Reply = QList<Step>;

// A reply of text only.
inline Reply textReply(const QString& text) { return {Step::text(text), Step::done()}; }
// A reply with the given calls (name, arguments), each with an id "c<index>".
inline Reply callsReply(const QList<std::pair<QString, QString>>& calls, const QString& text = {})
{
    // The position in the list serves as fragment index and as id, so two calls get c0 and c1.
    // Numbering starts again in each reply, so ids repeat between the replies of one script.
    Reply reply;
    if (!text.isEmpty())
        reply << Step::text(text);
    for (qsizetype i = 0; i < calls.size(); ++i)
        reply << Step::fragment(i, QStringLiteral("c%1").arg(i), calls[i].first, calls[i].second);
    reply << Step::done();
    return reply;
}

// A model backend that plays scripted replies, one per model call, and notes what it was sent.
class ScriptedBackend final : public ModelBackend {
public:
    explicit ScriptedBackend(QList<Reply> replies = {})
        : m_replies(std::move(replies))
    {
    }

    QString id() const override { return QStringLiteral("scripted"); }
    QString displayName() const override { return QStringLiteral("Scripted"); }
    bool supportsNativeToolCalling() const override { return true; }
    // A default-built QFuture is already finished and cancelled and holds no result, so a caller
    // must not ask it for one.
    QFuture<QList<ModelInfo>> listModels() override { return {}; }
    QFuture<bool> isAvailable() override { return {}; }

    // Takes the next reply under the lock, then puts its steps into a new channel before handing
    // the reader back. The loop therefore finds the chunks already queued; nothing here spaces
    // them out in time.
    ChunkStream stream(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                       const GenerationConfig& config) override
    {
        Reply reply;
        {
            std::lock_guard lock(m_mutex);
            // Messages and configuration are appended together, so request(n) and config(n) belong
            // to the same call. The tool names are replaced each time and describe the latest call
            // only.
            m_requests.append(messages);
            m_configs.append(config);
            m_toolNames.clear();
            for (const AnyToolDefinition& tool : tools)
                m_toolNames << tool.name;
            // A call beyond the script gets a short text instead of an error, so the run can end
            // normally and the surplus shows in calls().
            reply = m_replies.isEmpty() ? textReply(QStringLiteral("(script ended)")) : m_replies.takeFirst();
        }
        auto [channel, reader] = makeChannel<StreamChunk>();
        for (const Step& step : reply) {
            if (step.kind == Step::Kind::chunk) {
                channel->send(step.chunk);
            } else if (step.kind == Step::Kind::fail) {
                channel->fail(std::make_exception_ptr(std::runtime_error(step.error.toStdString())));
                // reader is a structured binding, which a return statement does not move by
                // itself, hence the explicit std::move here and below.
                return std::move(reader);
            } else {
                // The local channel pointer is gone after the return; this copy keeps the sending
                // side alive as long as the backend.
                m_stalled.push_back(channel); // kept open
                return std::move(reader);
            }
        }
        channel->finish();
        return std::move(reader);
    }

    int calls() const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_requests.size());
    }
    // The index counts from zero and must be below calls(). A copy is returned, so it stays valid
    // while further calls are recorded.
    QList<Message> request(int index) const
    {
        std::lock_guard lock(m_mutex);
        return m_requests.at(index);
    }
    // Needs at least one call, as the index would otherwise be -1. calls() releases the lock
    // before request() takes it, which matters because std::mutex cannot be locked twice by one
    // thread.
    QList<Message> lastRequest() const { return request(calls() - 1); }
    GenerationConfig config(int index) const
    {
        std::lock_guard lock(m_mutex);
        return m_configs.at(index);
    }
    QStringList toolNames() const
    {
        std::lock_guard lock(m_mutex);
        return m_toolNames;
    }

private:
    mutable std::mutex m_mutex;
    QList<Reply> m_replies;
    QList<QList<Message>> m_requests;
    QList<GenerationConfig> m_configs;
    QStringList m_toolNames;
    std::vector<std::shared_ptr<Channel<StreamChunk>>> m_stalled;
};

// A delegate that records every report as a short text, checks it runs on the GUI thread, and
// lets a test react to reports.
class RecordingDelegate final : public AgentLoopDelegate {
public:
    // One text for each report, in order of arrival, for example "persist:user" or
    // "record:edit_file:error". Tests compare these texts, so changing a format here breaks them.
    QStringList events;
    QList<Message> persisted;
    QList<std::pair<ToolCall, ToolResult>> executions;
    QList<ToolApprovalRequest> approvals;
    QStringList assistantTexts;
    QList<AgentStatus> statuses;
    QString streamedText;
    // Once set it stays set, so a single check at the end of a test covers all reports.
    bool offGuiThread = false;
    // The hooks run inside the report, after it has been recorded, so they can already read the
    // lists above.
    std::function<void(const ToolApprovalRequest&)> onApproval;
    std::function<void(const QString&)> onStreamedText;
    std::function<void(const ToolCall&)> onToolExecution;

    void setStatus(const AgentStatus& status) override
    {
        // Indexed by the number of the status kind, so the names must follow the order of
        // AgentStatus::Kind and cover each of its values.
        static const char* names[] = {"idle", "streaming", "awaitingApproval", "error"};
        note(QStringLiteral("status:") + QString::fromLatin1(names[int(status.kind)])
             + (status.kind == AgentStatus::Kind::error ? u':' + status.errorMessage : QString()));
        statuses << status;
    }
    void commitStreaming() override { note(QStringLiteral("commit")); }
    void appendStreamedText(const QString& delta) override
    {
        note(QStringLiteral("text:") + delta);
        // commitStreaming only notes an event and does not clear this text, so it runs on over all
        // replies of a test.
        streamedText += delta;
        if (onStreamedText)
            onStreamedText(delta);
    }
    void appendStreamedReasoning(const QString& delta) override { note(QStringLiteral("reasoning:") + delta); }
    void noteActivity() override { note(QStringLiteral("activity")); }
    void persistMessage(const Message& message) override
    {
        note(QStringLiteral("persist:") + roleText(message.role));
        persisted << message;
    }
    void updateTokens(std::int64_t used, std::int64_t limit) override
    {
        note(QStringLiteral("tokens:%1/%2").arg(used).arg(limit));
    }
    void updateTokenUsed(std::int64_t used) override { note(QStringLiteral("used:%1").arg(used)); }
    void recordToolExecution(const ToolCall& call, const ToolResult& result) override
    {
        // Gives "record:read_file:ok" or "record:read_file:error", depending on the result's error
        // flag.
        note(QStringLiteral("record:") + call.name + (result.isError ? QStringLiteral(":error") : QStringLiteral(":ok")));
        executions << std::pair{call, result};
        if (onToolExecution)
            onToolExecution(call);
    }
    void enqueueApproval(const ToolApprovalRequest& request) override
    {
        note(QStringLiteral("approval:") + request.call.name + u':' + riskLevelText(request.riskLevel));
        approvals << request;
        if (onApproval)
            onApproval(request);
    }
    void withdrawApproval(const ToolApprovalRequest& request) override
    {
        note(QStringLiteral("withdraw:") + request.call.name);
    }
    void appendAssistantText(const QString& text) override
    {
        note(QStringLiteral("assistantText"));
        assistantTexts << text;
    }
    void appendEmptyResponseNotice() override { note(QStringLiteral("emptyNotice")); }

    // The events without the stream and token noise.
    QStringList milestones() const
    {
        // Keeps status, persist, record, approval, withdraw, assistantText and emptyNotice events.
        // What is dropped depends on how a reply is cut into chunks, so tests can compare the rest
        // exactly.
        QStringList out;
        for (const QString& e : events) {
            if (!e.startsWith(u"text:") && !e.startsWith(u"reasoning:") && e != u"activity" && e != u"commit"
                && !e.startsWith(u"tokens:") && !e.startsWith(u"used:"))
                out << e;
        }
        return out;
    }

private:
    void note(const QString& event)
    {
        // Needs a running application object. A report from another thread is still recorded; only
        // the flag tells of it.
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            offGuiThread = true;
        events << event;
    }
};

// A tool whose behaviour the test gives; it counts its calls.
struct ScriptedTool {
    AnyToolDefinition definition;
    // Shared, because makeLoop takes the tools by value and the definition is copied into the
    // registry: the test's own copy still sees the calls as *tool.calls.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
};
inline ScriptedTool scriptedTool(const QString& name, RiskLevel risk,
                                 std::function<ToolResult(const QByteArray&, const CancellationToken&)> behaviour = {})
{
    ScriptedTool tool;
    tool.definition.name = name;
    tool.definition.description = name;
    tool.definition.riskLevel = risk;
    tool.definition.schema = JSONSchema{QByteArrayLiteral(R"({"type":"object","properties":{}})")};
    auto calls = tool.calls;
    // Captures the counter, behaviour and name by value, so the definition stays usable after the
    // ScriptedTool is gone.
    tool.definition.invoke = [calls, behaviour, name](const QByteArray& arguments, const ToolContext&,
                                                      const CancellationToken& cancel) {
        // Counted before the behaviour runs, so a call that returns an error or throws counts too.
        ++*calls;
        if (behaviour)
            return behaviour(arguments, cancel);
        return ToolResult{{}, false, name + QStringLiteral(" done")};
    };
    return tool;
}

// Waits, serving the GUI thread's events, until the future has finished.
template<class T>
void waitFor(const QFuture<T>& future)
{
    QFutureWatcher<T> watcher;
    QEventLoop loop;
    // Connected before setFuture, so the finished signal cannot be missed.
    QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's context object, so a timer still pending when this function returns
    // is dropped with it. After 20 seconds the test is marked failed but goes on, and the caller
    // may then hold an unfinished future.
    QTimer::singleShot(20000, &loop, [&loop] {
        ADD_FAILURE() << "timed out";
        loop.quit();
    });
    watcher.setFuture(future);
    // A future that ends between this check and exec still quits the loop, because the watcher
    // reports it through the event queue.
    if (!future.isFinished())
        loop.exec();
}

// A loop on a scripted backend, with scripted tools, a recording delegate and a project folder.
class LoopFixture : public ::testing::Test {
protected:
    // Must come before run and window, which use the loop it creates. Without a delegate, the
    // delegate's lists stay empty.
    void makeLoop(QList<Reply> replies, QList<ScriptedTool> tools = {}, AgentLoopSettings settings = {},
                  std::shared_ptr<PreviewChecker> checker = nullptr, bool withDelegate = true)
    {
        backend = std::make_shared<ScriptedBackend>(std::move(replies));
        auto registry = std::make_shared<ToolRegistry>();
        for (const ScriptedTool& tool : tools)
            registry->add(tool.definition);
        gui = std::make_shared<GuiExecutor>();
        AgentLoopServices services;
        services.backend = backend;
        services.tools = registry;
        services.gui = gui;
        services.previewChecker = std::move(checker);
        loop = std::make_unique<AgentLoop>(services, settings, project.path(), QStringLiteral("test-model"));
        if (withDelegate)
            loop->setDelegate(&delegate);
    }

    // Sends one message and waits until its run has ended.
    void run(const QString& text = QStringLiteral("do it"))
    {
        // All runs of a test share the one token, which a test can cancel from a delegate hook
        // while the run is being waited for.
        waitFor(loop->send(text, {}, cancel));
    }

    QList<Message> window()
    {
        // Waits through the event loop first; calling result() at once would block the GUI thread
        // until the answer is there.
        auto future = loop->conversationWindow();
        waitFor(future);
        return future.result();
    }

    // Members are destroyed in reverse order, so the loop goes first, while the delegate it points
    // to and the project folder still exist.
    TempDir project;
    RecordingDelegate delegate;
    CancellationToken cancel;
    std::shared_ptr<ScriptedBackend> backend;
    std::shared_ptr<GuiExecutor> gui;
    std::unique_ptr<AgentLoop> loop;
};

// Gives the text of plain texts, tool results and composites. Other content, such as tool calls,
// gives an empty string, so an empty result does not mean an empty message.
inline QString textOf(const Message& message)
{
    if (const auto* text = std::get_if<content::Text>(&message.content))
        return text->text;
    if (const auto* result = std::get_if<content::ToolResultContent>(&message.content))
        return result->result.content;
    if (const auto* composite = std::get_if<content::Composite>(&message.content))
        return composite->text.value_or(QString());
    return {};
}

} // namespace qmtest
