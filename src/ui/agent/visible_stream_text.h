#pragma once

#include <QStringView>

namespace qm {

// textBeforeToolCall() of a streamed text that only grows, kept as a range of that text and
// brought up to date by scanning only what was appended, so a long reply costs the same per
// update at its end as at its start.
class VisibleStreamText final {
public:
    // Takes the text as it is now: the text of the last update with more appended (anything
    // after reset()).
    void update(QStringView text);
    // Forgets the text (it was replaced).
    void reset() { *this = VisibleStreamText(); }

    // The visible text is text.mid(begin(), end() - begin()).
    qsizetype begin() const { return m_begin; }
    qsizetype end() const { return m_end; }
    // The size of the text at the last update.
    qsizetype seenSize() const { return m_seen; }

private:
    qsizetype m_seen = 0;
    qsizetype m_cut = -1; // where the first marker starts, once one has arrived
    qsizetype m_begin = 0;
    qsizetype m_end = 0;
};

} // namespace qm
