#include "agent/agent_loop.h"

#include "agent/agent_loop_report.h"
#include "agent/loop_texts.h"
#include "agent/tool_dispatch.h"
#include "agent/tool_registry.h"

namespace qm {

ToolResult AgentLoop::executeCall(const ToolCall& call, const CancellationToken& cancel)
{
    const AnyToolDefinition* definition = m_tools->find(call.name);
    ToolContext context{m_projectPath.isEmpty() ? QStringLiteral("/") : m_projectPath, m_git, m_fileBackup, {}};
    const auto risk = approvalRisk(definition, settings().turnByTurnMode);
    if (!risk)
        return runTool(call, definition, context, cancel);

    ToolApprovalRequest request;
    request.id = QUuid::createUuid();
    request.call = call;
    request.riskLevel = *risk;
    if (*risk == RiskLevel::write) {
        if (auto preview = previewChange(call, m_projectPath)) {
            request.diffPreview = std::move(preview->diff);
            context.shownFile = preview->shown; // what the user approves
        }
    }

    // Open the mailbox first: a decision may come back before the hop returns.
    m_approvals.open(request.id);
    bool asked = false;
    report([&](AgentLoopDelegate& d) {
        d.enqueueApproval(request);
        asked = true;
    });
    if (!asked) {
        m_approvals.close(); // nobody to ask: never wait for ever
        return denialResult(call, loop_texts::kDeniedNoSession);
    }
    const auto decision = m_approvals.wait(cancel);
    if (!decision) {
        report([&](AgentLoopDelegate& d) { d.withdrawApproval(request); });
        return denialResult(call, loop_texts::kDeniedByStop);
    }
    if (decision->approved) {
        // A stop that came together with the approval wins: nothing starts in a stopped run.
        if (cancel.isCancelled())
            return denialResult(call, loop_texts::kDeniedByStop);
        return runTool(call, definition, context, cancel);
    }
    return denialResult(call, decision->note);
}

} // namespace qm
