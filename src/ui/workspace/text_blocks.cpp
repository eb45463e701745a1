/*
 * Cuts a text into blocks for a list view and serves them as rows. splitIntoBlocks() walks the
 * text line by line, growing a block until the next line would exceed a limit, and records each
 * block's widest line; TextBlocksModel takes the result, derives the overall width and can join
 * the blocks back into the text.
 */
#include "ui/workspace/text_blocks.h"

#include <algorithm>

namespace qm {
namespace {

// Columns of one line, tabs advancing to the next tab stop.
int lineColumns(QStringView line)
{
    int columns = 0;
    // A tab moves to the next multiple of 8: in "ab", tab, "c" the count goes 2, then (2 / 8 + 1)
    // * 8 = 8, then 9. A tab at column 8 goes to 16.
    for (const QChar c : line)
        columns = c == QLatin1Char('\t') ? (columns / kTabColumns + 1) * kTabColumns : columns + 1;
    return columns;
}

} // namespace

std::vector<TextBlock> splitIntoBlocks(const QString& text)
{
    const QStringView all(text);
    std::vector<TextBlock> blocks;
    qsizetype blockStart = 0;
    qsizetype blockEnd = 0; // end of the block's last line
    int lines = 0;
    int columns = 0;
    const auto flush = [&] {
        // With no line collected there is nothing to store, so a long line at the start of the
        // text adds no empty block.
        if (lines > 0)
            blocks.push_back({all.mid(blockStart, blockEnd - blockStart).toString(), columns, false});
        lines = 0;
        columns = 0;
    };
    qsizetype lineStart = 0;
    while (true) {
        const qsizetype feed = all.indexOf(QLatin1Char('\n'), lineStart);
        const qsizetype lineEnd = feed < 0 ? all.size() : feed;
        if (lineEnd - lineStart > kBlockMaxChars) {
            // A line longer than a block: pieces of it, each continued by the next.
            flush();
            qsizetype pieceStart = lineStart;
            while (lineEnd - pieceStart > kBlockMaxChars) {
                qsizetype pieceEnd = pieceStart + kBlockMaxChars;
                // Cutting between the halves of a surrogate pair would break the character in both
                // blocks, so the piece ends one unit earlier.
                if (all[pieceEnd - 1].isHighSurrogate())
                    --pieceEnd;
                const QStringView piece = all.mid(pieceStart, pieceEnd - pieceStart);
                blocks.push_back({piece.toString(), lineColumns(piece), true});
                pieceStart = pieceEnd;
            }
            // The rest of the long line opens a block that later lines may join. A line of 40000
            // characters gives two pieces of 16384 and a rest of 7232.
            blockStart = pieceStart;
        } else if (lines == kBlockMaxLines || (lines > 0 && lineEnd - blockStart > kBlockMaxChars)) {
            flush();
            blockStart = lineStart;
        } else if (lines == 0) {
            blockStart = lineStart;
        }
        const qsizetype segmentStart = std::max(blockStart, lineStart); // after the pieces of a long line
        columns = std::max(columns, lineColumns(all.mid(segmentStart, lineEnd - segmentStart)));
        ++lines;
        blockEnd = lineEnd;
        // The check comes after the line is counted, so the empty line behind a final line feed,
        // or an empty text, still counts as a line.
        if (feed < 0)
            break;
        lineStart = feed + 1;
    }
    flush();
    return blocks;
}

void TextBlocksModel::setBlocks(std::vector<TextBlock> blocks)
{
    int columns = 0;
    for (const TextBlock& block : blocks)
        columns = std::max(columns, block.columns);
    beginResetModel();
    m_blocks = std::move(blocks);
    endResetModel();
    if (columns != m_columns) {
        m_columns = columns;
        emit columnsChanged();
    }
}

QString TextBlocksModel::text() const
{
    QString text;
    for (const TextBlock& block : m_blocks) {
        text += block.text;
        if (!block.continuesLine)
            text += QLatin1Char('\n');
    }
    // The loop also put a line feed after the last block, which the text does not have.
    if (!m_blocks.empty() && !m_blocks.back().continuesLine)
        text.chop(1);
    return text;
}

int TextBlocksModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_blocks.size());
}

QVariant TextBlocksModel::data(const QModelIndex& index, int role) const
{
    if (role != TextRole || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return m_blocks[std::size_t(index.row())].text;
}

QHash<int, QByteArray> TextBlocksModel::roleNames() const
{
    return {{TextRole, "text"}};
}

} // namespace qm
