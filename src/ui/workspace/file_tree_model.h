#pragma once

#include "ui/workspace/tree_rows.h"

#include <QAbstractListModel>
#include <QUrl>

#include <vector>

namespace qm {

// The project tree as a flat list for a ListView: the rows of the expanded folders' contents.
// A new tree starts with every folder expanded (its nodes are new). GUI thread only.
class FileTreeModel final : public QAbstractListModel {
    Q_OBJECT
    // The indent of the deepest shown row; 0 without rows.
    Q_PROPERTY(int widestIndent READ widestIndent NOTIFY widestIndentChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1, // as shown: control characters made visible
        UrlRole,
        IsDirectoryRole,
        DepthRole,
        IndentRole,
        GroupIndentRole,
        SymbolRole,
        GitStatusRole, // the badge letter, empty without a status
        ExpandedRole,
        SelectedRole, // the row's file is the file open in the workspace
    };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;

    // Replaces the tree; every folder starts expanded.
    void setTree(const FileNode& root);
    // Expands or collapses the folder shown at this row; files and bad rows are ignored.
    Q_INVOKABLE void toggleExpanded(int row);
    // The file whose row is highlighted (compared by path); empty for none.
    void setSelectedUrl(const QUrl& url);

    // The full row (of all rows, shown or not) behind a shown row.
    const TreeRow& rowAt(int row) const { return m_rows[m_shown[std::size_t(row)]]; }

    int widestIndent() const { return m_widestIndent; }
    // treeContentWidth() for QML (which passes widestIndent to follow it).
    Q_INVOKABLE int contentWidthFor(int widestIndent, int viewWidth) const
    {
        return treeContentWidth(widestIndent, viewWidth);
    }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void widestIndentChanged();

private:
    void updateWidestIndent();
    // The shown rows: every row none of whose enclosing folders is collapsed.
    std::vector<std::size_t> shownRows() const;
    bool isSelected(const TreeRow& row) const;

    std::vector<TreeRow> m_rows;
    std::vector<bool> m_expanded;    // per row of m_rows
    std::vector<std::size_t> m_shown; // indexes into m_rows
    QString m_selectedPath;
    int m_widestIndent = 0;
};

} // namespace qm
