#pragma once

#include "model/workspace_types.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace qm {

// Leading padding of one disclosure group level: depth × 14 + 8 for a folder's group, and
// (depth + 1) × 14 + 8 for a file, on top of the paddings of the groups around it.
inline constexpr int kTreeIndentStep = 14;
inline constexpr int kTreeIndentBase = 8;

// How wide the tree is in a view `viewWidth` wide when its deepest shown row sits at
// `widestIndent`: the view's width while that row keeps room for its arrow, symbol, about 16
// characters of its name and the right margin (kTreeRowRoom); otherwise wider, so that scrolled
// to its right end the deepest row starts at the view's left edge with the whole width for its
// name. The indents themselves are never squeezed.
inline constexpr int kTreeRowRoom = 9 + 5 + 11 + 5 + 100 + 8;
int treeContentWidth(int widestIndent, int viewWidth);

// The symbol of a tree entry: "folder.fill" for a folder; for a file by its language.
QString treeSymbol(bool isDirectory, const std::optional<QString>& language);

// One entry of the project tree, flattened in display order.
struct TreeRow {
    QString name;
    QUrl url;
    bool isDirectory = false;
    int depth = 0;  // 0 for the root's children
    int indent = 0; // the row's leading padding with those of the groups around it added up
    int groupIndent = 0; // the paddings of the folder groups around the row alone
    QString symbol;
    std::optional<GitStatus> gitStatus;
    std::size_t subtreeEnd = 0; // one past the last row inside this entry (a folder's descendants)
};

// The root's children and everything below them, pre-order in the tree's order. The root itself
// has no row; a root that is not a folder or has no children gives none.
std::vector<TreeRow> flattenTree(const FileNode& root);

} // namespace qm
