/*
 * Exposes a list of text blocks as a flat model that changes only by adding one row at the end or
 * removing all rows, so existing rows are never re-announced.
 */
#include "ui/agent/text_block_list_model.h"

namespace qm {

int TextBlockListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_blocks.size());
}

QVariant TextBlockListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return role == Qt::DisplayRole ? QVariant(m_blocks.at(index.row())) : QVariant();
}

QHash<int, QByteArray> TextBlockListModel::roleNames() const
{
    return {{Qt::DisplayRole, "block"}};
}

void TextBlockListModel::append(const QString& block)
{
    const int row = rowCount();
    // The new row's index must be announced before the list grows.
    beginInsertRows({}, row, row);
    m_blocks.append(block);
    endInsertRows();
}

void TextBlockListModel::clear()
{
    // An empty list would announce the invalid row range 0 to -1.
    if (m_blocks.isEmpty())
        return;
    beginRemoveRows({}, 0, rowCount() - 1);
    m_blocks.clear();
    endRemoveRows();
}

} // namespace qm
