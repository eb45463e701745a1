#pragma once

#include <QObject>
#include <QString>

namespace qm {

// The one text selection of the transcript, kept apart from the text items that show it: a long
// reply makes its text items only near the visible part, so an item that scrolls away takes its
// selection with it. Each selectable text has a key that stays the same when it is made again
// (the message id and the block); it reports its selection here and takes it back when made.
// Copy puts the selected text on the clipboard even while its item is scrolled away.
//
// Threading: GUI thread only.
class TranscriptSelection final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString key READ key NOTIFY changed)
    Q_PROPERTY(int start READ start NOTIFY changed)
    Q_PROPERTY(int end READ end NOTIFY changed)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)

public:
    // Keys of the streaming bubble's blocks start with this; they go with the bubble's blocks.
    static constexpr QLatin1StringView kStreamingPrefix{"streaming:"};

    using QObject::QObject;

    const QString& key() const { return m_key; }
    int start() const { return m_start; }
    int end() const { return m_end; }
    const QString& text() const { return m_text; }
    bool hasSelection() const { return !m_key.isEmpty(); }

    // The text under `key` now selects [start, end) showing `text`. An empty range clears the
    // selection when it is this key's, and is ignored otherwise (another text's cursor moved).
    Q_INVOKABLE void select(const QString& key, int start, int end, const QString& text);
    Q_INVOKABLE void clear();
    // Forgets a selection in the streaming bubble (its blocks were cleared for a new text).
    void forgetStreaming();
    // Puts the selected text on the clipboard; false when nothing is selected.
    Q_INVOKABLE bool copy() const;

signals:
    void changed();

private:
    QString m_key;
    int m_start = 0;
    int m_end = 0;
    QString m_text;
};

} // namespace qm
