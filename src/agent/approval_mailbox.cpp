/*
 * Carries one decision from the thread that answers to the loop that waits, through a new Handoff
 * for each opened request. decide() fills the Handoff; wait() blocks on it and then clears the
 * mailbox. The mutex guards only the member swaps, so it is not held while waiting or delivering.
 */
#include "agent/approval_mailbox.h"

namespace qm {

void ApprovalMailbox::open(const QUuid& requestId)
{
    std::lock_guard lock(m_mutex);
    m_pendingId = requestId;
    m_handoff = std::make_shared<Handoff<ApprovalDecision>>();
}

bool ApprovalMailbox::decide(const QUuid& requestId, ApprovalDecision decision)
{
    std::shared_ptr<Handoff<ApprovalDecision>> handoff;
    {
        std::lock_guard lock(m_mutex);
        if (!m_handoff || m_pendingId.isNull() || m_pendingId != requestId)
            return false;
        handoff = m_handoff; // kept for a wait that has not begun yet
        // A second decision for the same request now meets a null id and returns false.
        m_pendingId = QUuid();
    }
    return handoff->put(std::move(decision));
}

std::optional<ApprovalDecision> ApprovalMailbox::wait(const CancellationToken& cancel)
{
    std::shared_ptr<Handoff<ApprovalDecision>> handoff;
    {
        std::lock_guard lock(m_mutex);
        handoff = m_handoff;
    }
    if (!handoff)
        return std::nullopt;
    auto decision = handoff->wait(cancel);
    close();
    return decision;
}

void ApprovalMailbox::close()
{
    std::lock_guard lock(m_mutex);
    m_handoff.reset();
    m_pendingId = QUuid();
}

} // namespace qm
