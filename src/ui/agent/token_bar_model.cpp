#include "ui/agent/token_bar_model.h"

#include "agent/agent_session.h"

namespace qm {

void TokenBarModel::setSession(AgentSession* session)
{
    if (m_session == session)
        return;
    for (const auto& connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_session = session;
    if (session) {
        m_connections << connect(session, &AgentSession::tokenUsedChanged, this, &TokenBarModel::refresh);
        m_connections << connect(session, &AgentSession::tokenLimitChanged, this, &TokenBarModel::refresh);
    }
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
