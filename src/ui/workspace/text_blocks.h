#pragma once

#include <QAbstractListModel>
#include <QString>

#include <vector>

namespace qm {

// A run of whole lines of a text, shown as one selectable piece of the code view. Laying out a
// piece costs time on the GUI thread, so pieces stay small and only visible ones are laid out.
struct TextBlock {
    QString text;    // without the line feed that ends the block
    int columns = 0; // the longest line, in characters, a tab counting as the width of a tab stop
    bool continuesLine = false; // the block ends inside a line that the next block continues

    friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

inline constexpr int kBlockMaxLines = 200;
inline constexpr qsizetype kBlockMaxChars = 16 * 1024;
inline constexpr int kTabColumns = 8;

// Splits a text into blocks of whole lines, at most kBlockMaxLines lines and about
// kBlockMaxChars characters each. A line longer than that is continued in the next blocks.
// Joining the blocks (with a line feed after each that does not continue its line) gives the
// text back; an empty text is one empty block.
std::vector<TextBlock> splitIntoBlocks(const QString& text);

// The blocks of the text a code view shows. GUI thread only.
class TextBlocksModel final : public QAbstractListModel {
    Q_OBJECT
    // The longest line of the whole text, in characters.
    Q_PROPERTY(int columns READ columns NOTIFY columnsChanged)

public:
    enum Role { TextRole = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;

    void setBlocks(std::vector<TextBlock> blocks);
    // The whole text (the blocks joined by line feeds).
    QString text() const;
    int columns() const { return m_columns; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void columnsChanged();

private:
    std::vector<TextBlock> m_blocks;
    int m_columns = 0;
};

} // namespace qm
