#pragma once

#include "model/conversation.h"
#include "model/tool_types.h"

#include <QString>

#include <cstdint>

namespace qm {

// How an agent loop reports to its session. Every operation runs on the GUI thread, and the loop
// waits for each before it goes on, so the session sees the reports in the order the loop makes
// them. Implemented by the agent session; test code implements it to record the reports.
class AgentLoopDelegate {
public:
    virtual ~AgentLoopDelegate() = default;

    // The run's status: streaming when a run starts, idle or error when it ends.
    virtual void setStatus(const AgentStatus& status) = 0;
    // Whatever the previous model call streamed becomes a transcript entry.
    virtual void commitStreaming() = 0;
    // A piece of the reply text being streamed.
    virtual void appendStreamedText(const QString& delta) = 0;
    // A piece of the reasoning being streamed.
    virtual void appendStreamedReasoning(const QString& delta) = 0;
    // Output without visible text (a tool-call fragment, a progress report).
    virtual void noteActivity() = 0;
    // A message to store: the user message, every assistant turn, every tool result.
    virtual void persistMessage(const Message& message) = 0;
    // Token figures before a model call.
    virtual void updateTokens(std::int64_t used, std::int64_t limit) = 0;
    // The token count reported by the model.
    virtual void updateTokenUsed(std::int64_t used) = 0;
    // One executed call and its result, for the transcript (also the preview check's row).
    virtual void recordToolExecution(const ToolCall& call, const ToolResult& result) = 0;
    // A call waits for the user's decision; the loop resolves it through approve() or deny().
    virtual void enqueueApproval(const ToolApprovalRequest& request) = 0;
    // A request that no longer waits (the run was stopped): its card and diff tab go away.
    virtual void withdrawApproval(const ToolApprovalRequest& request) = 0;
    // An assistant text for the transcript only (the stop after repeated failed edits).
    virtual void appendAssistantText(const QString& text) = 0;
    // The notice after repeated empty replies.
    virtual void appendEmptyResponseNotice() = 0;
};

} // namespace qm
