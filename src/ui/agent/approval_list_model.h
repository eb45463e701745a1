#pragma once

#include "agent/agent_session.h"
#include "ui/agent/session_binding.h"
#include "model/tool_types.h"
#include "ui/agent/call_summary.h"

#include <QAbstractListModel>

namespace qm {


// The approval cards: one row per request of the session's pendingApprovals, in their order,
// each with its look, its argument summary and the confirmation typed into it. Requests that go
// are removed and new ones inserted row by row, so a card keeps its typed text while others
// come and go.
//
// The arguments of a card are read once; long ones (a whole file's content) on the global pool,
// the card showing at once with its summary pending and Approve off until they are read.
//
// Threading: GUI thread only.
class ApprovalListModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Roles {
        RequestIdRole = Qt::UserRole + 1,
        ToolNameRole,
        RiskSymbolRole,
        RiskColorRole,
        BadgeRole,
        HasSummaryRole,
        SummaryRole, // the summary's first line
        SummaryMoreLinesRole, // "… N more lines" when the summary has more, else empty
        FullSummaryRole, // the whole summary, for the tooltip
        HasDiffRole,
        DestructiveRole,
        ConfirmationRole, // writable
        ApproveEnabledRole,
        SummaryPendingRole, // the arguments are still being read: no summary yet, Approve is off
    };

    using QAbstractListModel::QAbstractListModel;

    // Shows the session's pending requests from now on.
    void setSession(AgentSession* session);
    // Shows these requests: cards of requests not listed go, new ones are inserted at their
    // place, the others keep their row and typed text. The session's requests come this way.
    void showRequests(const QList<ToolApprovalRequest>& requests);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE void setConfirmation(int row, const QString& text);
    // The card's buttons. Approve does nothing while the confirmation rule is not met.
    Q_INVOKABLE void approve(int row);
    Q_INVOKABLE void deny(int row);

signals:
    void countChanged();

private:
    struct Card {
        ToolApprovalRequest request;
        QString toolName;                   // as shown
        std::optional<CardSummary> summary; // none: the card has no summary row
        bool summaryPending = false;        // the summary is being read off the GUI thread
        QString confirmation;
    };
    Card makeCard(const ToolApprovalRequest& request);
    void takeSummary(const QUuid& requestId, std::optional<CardSummary> summary);
    bool canApprove(const Card& card) const;


    SessionBinding m_session;
    QList<Card> m_cards;
};

} // namespace qm
