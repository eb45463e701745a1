/*
 * Serves a flat list of menu entries to a view through named roles and works out which row a
 * keyboard step lands on. setEntries() replaces the whole list at once, and the other methods read
 * it. isActionable() decides both what the view is told about a row and where nextChoosableRow()
 * may stop, so the two agree.
 */
#include "app/source_menu_entry_list.h"

namespace qm {

using Kind = SourceMenuEntry::Kind;

QString SourceMenuEntryList::kindText(Kind kind)
{
    switch (kind) {
    case Kind::section:
        return QStringLiteral("section");
    case Kind::hint:
        return QStringLiteral("hint");
    case Kind::model:
        return QStringLiteral("model");
    case Kind::onDevice:
        return QStringLiteral("onDevice");
    case Kind::server:
        return QStringLiteral("server");
    case Kind::manualServer:
        return QStringLiteral("manualServer");
    case Kind::divider:
        return QStringLiteral("divider");
    // Leaves the switch for the final return, which also gives every path a result.
    case Kind::settings:
        break;
    }
    return QStringLiteral("settings");
}

bool SourceMenuEntryList::isActionable(Kind kind)
{
    return kind != Kind::section && kind != Kind::hint && kind != Kind::divider;
}

// A row of -1 means no current row, so a step down starts at the first row and a step up at the
// last. A zero step or a row out of range comes back unchanged.
int SourceMenuEntryList::nextChoosableRow(int row, int step) const
{
    const int count = int(m_entries.size());
    if (step == 0 || row < -1 || row >= count)
        return row;
    // Only the sign counts, so a larger step still visits each row.
    step = step > 0 ? 1 : -1;
    int next = row == -1 ? (step > 0 ? 0 : count - 1) : row + step;
    // With section, model, divider, server, a step down from row 1 skips the divider and returns
    // 3; another finds nothing and stays at 3, without wrapping.
    for (; next >= 0 && next < count; next += step) {
        if (isActionable(m_entries.at(next).kind))
            return next;
    }
    return row;
}

void SourceMenuEntryList::setEntries(QList<SourceMenuEntry> entries)
{
    beginResetModel();
    m_entries = std::move(entries);
    endResetModel();
}

int SourceMenuEntryList::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant SourceMenuEntryList::data(const QModelIndex& index, int role) const
{
    // Turns away invalid, foreign and out-of-range indexes, so at() below stays within the list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const SourceMenuEntry& entry = m_entries.at(index.row());
    switch (role) {
    case KindRole:
        return kindText(entry.kind);
    case Qt::DisplayRole:
    case TextRole:
        return entry.text;
    case IconRole:
        return entry.icon;
    case EntryIdRole:
        return entry.id;
    case CheckedRole:
        return entry.checked;
    case ActionableRole:
        return isActionable(entry.kind);
    default:
        return {};
    }
}

QHash<int, QByteArray> SourceMenuEntryList::roleNames() const
{
    return {{KindRole, "kind"},       {TextRole, "text"},       {IconRole, "icon"},
            {EntryIdRole, "entryId"}, {CheckedRole, "checked"}, {ActionableRole, "actionable"}};
}

} // namespace qm
