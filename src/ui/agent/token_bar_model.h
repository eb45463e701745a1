/*
 * Offers a session's token use to QML as a fraction, two colours and a text. The getters compute
 * from one cached budget, which refresh() replaces when the session's figures change.
 */
#pragma once

#include "agent/agent_session.h"
#include "ui/agent/session_binding.h"
#include "ui/agent/token_budget.h"

#include <QColor>
#include <QObject>

namespace qm {


// The token budget bar over a session's tokenUsed and tokenLimit.
//
// Threading: GUI thread only.
class TokenBarModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(double fraction READ fraction NOTIFY changed)
    Q_PROPERTY(QColor barColor READ barColor NOTIFY changed)
    Q_PROPERTY(QColor counterColor READ counterColor NOTIFY changed)
    Q_PROPERTY(QString counterText READ counterText NOTIFY changed)

public:
    using QObject::QObject;

    void setSession(AgentSession* session);

    const TokenBudget& budget() const { return m_budget; }
    double fraction() const { return m_budget.fraction(); }
    QColor barColor() const { return toneColor(m_budget.barTone()); }
    QColor counterColor() const { return toneColor(m_budget.counterTone()); }
    QString counterText() const { return m_budget.counterText(); }

signals:
    // Shared by the four properties, since each is derived from the same budget.
    void changed();

private:
    void refresh();

    // Drops its connections when another session is taken, so the old one can no longer trigger
    // refresh().
    SessionBinding m_session;
    TokenBudget m_budget;
};

} // namespace qm
