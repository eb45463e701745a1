/*
 * Copies the session's token figures into a budget whenever either changes, and signals only when
 * the copy differs.
 */
#include "ui/agent/token_bar_model.h"

#include "agent/agent_session.h"

namespace qm {

void TokenBarModel::setSession(AgentSession* session)
{
    if (!m_session.rebind(session))
        return;
    m_session.connect(&AgentSession::tokenUsedChanged, this, &TokenBarModel::refresh);
    m_session.connect(&AgentSession::tokenLimitChanged, this, &TokenBarModel::refresh);
    // Replaces the previous session's figures at once; without a session they return to zero.
    refresh();
}

void TokenBarModel::refresh()
{
    const TokenBudget budget = m_session ? TokenBudget{m_session->tokenUsed(), m_session->tokenLimit()} : TokenBudget{};
    if (budget.used == m_budget.used && budget.limit == m_budget.limit)
        return;
    m_budget = budget;
    emit changed();
}

} // namespace qm
