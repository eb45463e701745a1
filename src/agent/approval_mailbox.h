#pragma once

#include "agent/handoff.h"
#include "model/conversation.h"

#include <QUuid>

#include <memory>
#include <mutex>
#include <optional>

namespace qm {

// Where the loop waits for the user's decision on its one pending approval request. The loop
// opens the request before the session is told of it, so an early decision is never lost; a
// decision counts only for the pending request's id. Thread-safe.
class ApprovalMailbox final {
public:
    // Makes `requestId` the pending request (replacing any other).
    void open(const QUuid& requestId);
    // Delivers a decision; false (ignored) unless `requestId` is the pending request.
    bool decide(const QUuid& requestId, ApprovalDecision decision);
    // Waits for the pending request's decision; none when `cancel` is cancelled first. The
    // request is no longer pending afterwards.
    std::optional<ApprovalDecision> wait(const CancellationToken& cancel);
    // Drops the pending request without waiting.
    void close();

private:
    std::mutex m_mutex; // guards both members
    QUuid m_pendingId;
    std::shared_ptr<Handoff<ApprovalDecision>> m_handoff;
};

} // namespace qm
