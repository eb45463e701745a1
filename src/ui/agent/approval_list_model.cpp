/*
 * Keeps one card per pending approval request and brings the rows in line with the session's list
 * whenever that changes. showRequests removes and inserts single rows, and makeCard fills each new
 * one, reading large arguments in the background. takeSummary later delivers that result to the
 * card by its request id. Whether a card may be approved is decided in canApprove alone, which the
 * shown state, the change signals and the approve action share, so they cannot disagree.
 */
#include "ui/agent/approval_list_model.h"

#include "agent/agent_session.h"
#include "ui/agent/approval_look.h"
#include "ui/agent/call_summary.h"
#include "ui/workspace/background.h"
#include "platform/logging.h"

namespace qm {

ApprovalListModel::Card ApprovalListModel::makeCard(const ToolApprovalRequest& request)
{
    // The arguments are read once per card: the roles below are asked for again on every redraw.
    Card card{request, shownToolName(request.call.name), std::nullopt, false, {}};
    // Small arguments are read on the spot, so the card has its summary from the start.
    if (request.call.arguments.size() <= kInlineSummaryBytes) {
        card.summary = callCardSummary(request.call.name, request.call.arguments);
        return card;
    }
    card.summaryPending = true;
    // The card is not in the list yet: its summary must come later, whenever the work ends.
    thenLater(runInBackground(*QThreadPool::globalInstance(),
                              [name = request.call.name, arguments = request.call.arguments] {
                                  return callCardSummary(name, arguments);
                              }),
              this, [this, id = request.id](std::optional<CardSummary> summary) { takeSummary(id, std::move(summary)); })
        .onFailed(this, [this, id = request.id](const std::exception& error) {
            qCWarning(lcApp) << "a call's arguments could not be read for its card:" << error.what();
            // A failed read also ends the pending state, leaving a card without a summary.
            // Otherwise canApprove would stay false for it for good.
            takeSummary(id, std::nullopt);
        });
    return card;
}

// Looks the card up by id because rows may have moved while the arguments were read. If the card
// has gone meanwhile, the result is dropped.
void ApprovalListModel::takeSummary(const QUuid& requestId, std::optional<CardSummary> summary)
{
    for (int row = 0; row < rowCount(); ++row) {
        Card& card = m_cards[row];
        if (card.request.id != requestId || !card.summaryPending)
            continue;
        card.summary = std::move(summary);
        card.summaryPending = false;
        const QModelIndex at = index(row);
        // The Approve role is among those announced because canApprove depends on the pending flag
        // cleared above.
        emit dataChanged(at, at,
                         {HasSummaryRole, SummaryRole, SummaryMoreLinesRole, FullSummaryRole, SummaryPendingRole,
                          ApproveEnabledRole});
        return;
    }
}

bool ApprovalListModel::canApprove(const Card& card) const
{
    return !card.summaryPending && approveEnabled(card.request.riskLevel, card.confirmation);
}

void ApprovalListModel::setSession(AgentSession* session)
{
    if (!m_session.rebind(session))
        return;
    // Everything goes, so no typed confirmation carries over to another session's cards.
    beginResetModel();
    m_cards.clear();
    endResetModel();
    m_session.connect(&AgentSession::pendingApprovalsChanged, this, [this] { showRequests(m_session->pendingApprovals()); });
    // Signals report only later changes, so the requests already waiting are fetched here.
    showRequests(session ? session->pendingApprovals() : QList<ToolApprovalRequest>());
    // showRequests starts from the emptied list and compares with 0. Going from 2 cards to a
    // session with none, it would see 0 before and after and stay silent, so the change is
    // announced here.
    emit countChanged();
}

// Works in two passes, first removing and then inserting. Requests are matched by comparing them
// whole, not by id, so one that differs in content gets a fresh card with an empty confirmation.
void ApprovalListModel::showRequests(const QList<ToolApprovalRequest>& pending)
{
    const int before = rowCount();
    // Cards whose request went, from the back.
    for (int row = rowCount() - 1; row >= 0; --row) {
        if (!pending.contains(m_cards.at(row).request)) {
            beginRemoveRows({}, row, row);
            m_cards.removeAt(row);
            endRemoveRows();
        }
    }
    // New requests, at their place in the session's order.
    for (int at = 0; at < pending.size(); ++at) {
        // With cards A, C and requests A, B, C, row 1 holds C, so B is inserted there and C then
        // matches at row 2. This relies on the kept requests having the same relative order in
        // both lists.
        if (at < rowCount() && m_cards.at(at).request == pending.at(at))
            continue;
        beginInsertRows({}, at, at);
        m_cards.insert(at, makeCard(pending.at(at)));
        endInsertRows();
    }
    // One request gone and one new leaves the count as it was, so rows can change without this
    // signal.
    if (rowCount() != before)
        emit countChanged();
}

int ApprovalListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_cards.size());
}

QVariant ApprovalListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Card& card = m_cards.at(index.row());
    const ToolApprovalRequest& request = card.request;
    switch (role) {
    case RequestIdRole:
        return request.id.toString(QUuid::WithoutBraces);
    case Qt::DisplayRole:
    case ToolNameRole:
        return card.toolName;
    case RiskSymbolRole:
        return riskLook(request.riskLevel).symbol;
    case RiskColorRole:
        return toneColor(riskLook(request.riskLevel).tone);
    case BadgeRole:
        return riskLook(request.riskLevel).badge;
    case HasSummaryRole:
        return card.summary.has_value();
    case SummaryRole:
        return card.summary ? card.summary->firstLine : QString();
    case SummaryMoreLinesRole:
        return card.summary ? card.summary->moreLines : QString();
    case FullSummaryRole:
        return card.summary ? card.summary->tooltip : QString();
    case HasDiffRole:
        return request.diffPreview.has_value();
    case DestructiveRole:
        return request.riskLevel == RiskLevel::destructive;
    case ConfirmationRole:
        return card.confirmation;
    case ApproveEnabledRole:
        return canApprove(card);
    case SummaryPendingRole:
        return card.summaryPending;
    default:
        return {};
    }
}

// Only the confirmation can be written; another role or a bad index gives false and changes
// nothing.
bool ApprovalListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != ConfirmationRole || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    Card& card = m_cards[index.row()];
    const QString text = value.toString();
    // Unchanged text counts as success but sends no signal, so a field that writes its text back
    // on each change causes no further updates.
    if (card.confirmation == text)
        return true;
    // Taken before the text is stored, so Approve is announced only when this edit turns it on or
    // off, not on each keystroke.
    const bool enabledBefore = canApprove(card);
    card.confirmation = text;
    QList<int> roles{ConfirmationRole};
    if (canApprove(card) != enabledBefore)
        roles << ApproveEnabledRole;
    emit dataChanged(index, index, roles);
    return true;
}

Qt::ItemFlags ApprovalListModel::flags(const QModelIndex& index) const
{
    const Qt::ItemFlags flags = QAbstractListModel::flags(index);
    return index.isValid() ? flags | Qt::ItemIsEditable : flags;
}

QHash<int, QByteArray> ApprovalListModel::roleNames() const
{
    // QML delegates reach the roles by these names, so a new role needs an entry here as well as a
    // case in data.
    return {{RequestIdRole, "requestId"},     {ToolNameRole, "toolName"},       {RiskSymbolRole, "riskSymbol"},
            {RiskColorRole, "riskColor"},     {BadgeRole, "badge"},             {HasSummaryRole, "hasSummary"},
            {SummaryRole, "summary"},         {SummaryMoreLinesRole, "summaryMoreLines"},
            {FullSummaryRole, "fullSummary"},         {HasDiffRole, "hasDiff"},         {DestructiveRole, "destructive"},
            {ConfirmationRole, "confirmation"}, {ApproveEnabledRole, "approveEnabled"},
            {SummaryPendingRole, "summaryPending"}};
}

void ApprovalListModel::setConfirmation(int row, const QString& text)
{
    setData(index(row), text, ConfirmationRole);
}

void ApprovalListModel::approve(int row)
{
    if (!m_session || row < 0 || row >= rowCount())
        return;
    // A copy, so the request handed over stays valid even if the row is removed while the session
    // handles the call.
    const Card card = m_cards.at(row);
    // Checked again here, so the rule holds however the call was made and not just through a
    // disabled button.
    if (canApprove(card))
        m_session->approve(card.request);
}

// Denying needs neither the confirmation nor a finished summary, so a card can be turned down
// while its arguments are still being read.
void ApprovalListModel::deny(int row)
{
    if (!m_session || row < 0 || row >= rowCount())
        return;
    m_session->deny(m_cards.at(row).request, std::nullopt);
}

} // namespace qm
