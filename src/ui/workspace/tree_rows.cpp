/*
 * Flattens a file tree into rows for a list and computes their indents, symbols and the content
 * width. flattenTree() starts a recursion that appends each entry before its descendants and
 * passes a folder's own indent down as the base for its children.
 */
#include "ui/workspace/tree_rows.h"

namespace qm {
namespace {

void appendRows(const std::vector<FileNode>& nodes, int depth, int groupsIndent, std::vector<TreeRow>& rows)
{
    for (const FileNode& node : nodes) {
        // The row is found again by index, since the recursion grows the vector and a reference
        // could dangle.
        const std::size_t index = rows.size();
        TreeRow row;
        row.name = node.name;
        row.url = node.url;
        row.isDirectory = node.isDirectory;
        row.depth = depth;
        row.symbol = treeSymbol(node.isDirectory, node.language);
        row.gitStatus = node.gitStatus;
        row.groupIndent = groupsIndent;
        if (node.isDirectory) {
            row.indent = groupsIndent + depth * kTreeIndentStep + kTreeIndentBase;
            rows.push_back(std::move(row));
            if (node.children)
                appendRows(*node.children, depth + 1, rows[index].indent, rows);
        } else {
            // A file sits one step deeper than a folder beside it. Inside a top-level folder
            // (indent 8), a folder gets 8 + 14 + 8 = 30 and a file 8 + 28 + 8 = 44.
            row.indent = groupsIndent + (depth + 1) * kTreeIndentStep + kTreeIndentBase;
            rows.push_back(std::move(row));
        }
        // Set after the recursion, so it spans the descendants; for a file it is index + 1.
        rows[index].subtreeEnd = rows.size();
    }
}

} // namespace

int treeContentWidth(int widestIndent, int viewWidth)
{
    // The room is 138: in a view 200 wide, an indent of 62 still fits and gives 200, while 100
    // gives 300.
    return widestIndent + kTreeRowRoom <= viewWidth ? viewWidth : widestIndent + viewWidth;
}

QString treeSymbol(bool isDirectory, const std::optional<QString>& language)
{
    if (isDirectory)
        return QStringLiteral("folder.fill");
    static const std::pair<const char*, const char*> kSymbols[] = {
        {"swift", "swift"}, {"python", "terminal"}, {"markdown", "doc.text"}, {"json", "curlybraces"}};
    if (language) {
        for (const auto& [name, symbol] : kSymbols) {
            if (*language == QLatin1String(name))
                return QString::fromLatin1(symbol);
        }
    }
    return QStringLiteral("doc");
}

std::vector<TreeRow> flattenTree(const FileNode& root)
{
    std::vector<TreeRow> rows;
    if (root.isDirectory && root.children)
        appendRows(*root.children, 0, 0, rows);
    return rows;
}

} // namespace qm
