/*
 * Shows a tree as a flat list by keeping all its rows in m_rows and the indexes of the visible
 * ones in m_shown. Expanding or collapsing flips a flag in m_expanded and derives m_shown anew;
 * views learn of it as inserted or removed rows. A row number from a view has to go through
 * m_shown before it can index m_rows or m_expanded.
 */
#include "ui/workspace/file_tree_model.h"
#include "ui/visible_controls.h"

#include <algorithm>

namespace qm {

void FileTreeModel::setTree(const FileNode& root)
{
    beginResetModel();
    m_rows = flattenTree(root);
    // shownRows() reads these flags by row index, so they must match the new rows before it runs.
    m_expanded.assign(m_rows.size(), true);
    m_shown = shownRows();
    endResetModel();
    updateWidestIndent();
}

void FileTreeModel::updateWidestIndent()
{
    int widest = 0;
    for (const std::size_t at : m_shown)
        widest = std::max(widest, m_rows[at].indent);
    if (widest == m_widestIndent)
        return;
    m_widestIndent = widest;
    emit widestIndentChanged();
}

std::vector<std::size_t> FileTreeModel::shownRows() const
{
    std::vector<std::size_t> shown;
    shown.reserve(m_rows.size());
    for (std::size_t i = 0; i < m_rows.size();) {
        shown.push_back(i);
        // A collapsed folder jumps past all it holds: with folder 0 collapsed and its subtreeEnd
        // at 3, the list goes from 0 straight to 3. Flags of nested folders are not touched, so
        // they come back as they were.
        i = m_rows[i].isDirectory && !m_expanded[i] ? m_rows[i].subtreeEnd : i + 1;
    }
    return shown;
}

void FileTreeModel::toggleExpanded(int row)
{
    if (row < 0 || std::size_t(row) >= m_shown.size())
        return;
    const std::size_t folder = m_shown[std::size_t(row)];
    if (!m_rows[folder].isDirectory)
        return;
    m_expanded[folder] = !m_expanded[folder];
    std::vector<std::size_t> newShown = shownRows();
    // Only the rows right below the folder appear or go.
    const int changed = int(newShown.size()) - int(m_shown.size());
    // With the folder at row 2, three more rows are announced as 3 to 5; for three fewer,
    // `changed` is -3 and row - changed gives 5 as well. m_shown must be replaced between the
    // begin and end calls, as the model interface requires.
    if (changed > 0) {
        beginInsertRows({}, row + 1, row + changed);
        m_shown = std::move(newShown);
        endInsertRows();
    } else if (changed < 0) {
        beginRemoveRows({}, row + 1, row - changed);
        m_shown = std::move(newShown);
        endRemoveRows();
    } else {
        m_shown = std::move(newShown);
    }
    const QModelIndex at = index(row);
    emit dataChanged(at, at, {ExpandedRole});
    updateWidestIndent();
}

void FileTreeModel::setSelectedUrl(const QUrl& url)
{
    const QString path = url.isEmpty() ? QString() : url.path();
    if (path == m_selectedPath)
        return;
    // The new path is stored before the signals, because views answer them by reading
    // SelectedRole. Both the row that loses the highlight and the one that gains it are announced;
    // rows inside collapsed folders need no signal, as they are read when they appear.
    const QString old = std::exchange(m_selectedPath, path);
    for (std::size_t i = 0; i < m_shown.size(); ++i) {
        const QString rowPath = m_rows[m_shown[i]].url.path();
        if (rowPath == old || rowPath == path)
            emit dataChanged(index(int(i)), index(int(i)), {SelectedRole});
    }
}

bool FileTreeModel::isSelected(const TreeRow& row) const
{
    return !row.isDirectory && !m_selectedPath.isEmpty() && row.url.path() == m_selectedPath;
}

int FileTreeModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_shown.size());
}

QVariant FileTreeModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const std::size_t at = m_shown[std::size_t(index.row())];
    const TreeRow& row = m_rows[at];
    switch (role) {
    case NameRole:
        return visibleControls(row.name);
    case UrlRole:
        return row.url;
    case IsDirectoryRole:
        return row.isDirectory;
    case DepthRole:
        return row.depth;
    case IndentRole:
        return row.indent;
    case GroupIndentRole:
        return row.groupIndent;
    case SymbolRole:
        return row.symbol;
    case GitStatusRole:
        return row.gitStatus ? gitStatusText(*row.gitStatus) : QString();
    case ExpandedRole:
        return row.isDirectory && m_expanded[at];
    case SelectedRole:
        return isSelected(row);
    default:
        return {};
    }
}

QHash<int, QByteArray> FileTreeModel::roleNames() const
{
    return {{NameRole, "name"},     {UrlRole, "url"},       {IsDirectoryRole, "isDirectory"},
            {DepthRole, "depth"},   {IndentRole, "indent"}, {GroupIndentRole, "groupIndent"}, {SymbolRole, "symbol"},
            {GitStatusRole, "gitStatus"}, {ExpandedRole, "expanded"}, {SelectedRole, "selected"}};
}

} // namespace qm
