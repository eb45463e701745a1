/*
 * Pieces are appended to one buffer, and feed() scans it in turn for an opening and a closing tag,
 * with m_inThink choosing which. What is decided leaves as chunks; an undecided end stays in the
 * buffer for the next feed(). flush() empties it and belongs after the last piece.
 */
#include "backends/postprocess/think_splitter.h"

#include <QTextBoundaryFinder>

namespace qm {

namespace {

constexpr QStringView kOpenTag = u"<think>";
constexpr QStringView kCloseTag = u"</think>";
// "</think>" has 8 characters, so an unfinished one, at most 7, fits in what is kept.
constexpr int kHeldBack = 8; // user-perceived characters kept inside a think block

// Where the last `count` grapheme clusters of `text` begin; 0 when it has no more than that.
qsizetype startOfLastGraphemes(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype position = text.size();
    for (int i = 0; i < count; ++i) {
        position = finder.toPreviousBoundary();
        // The finder returns -1 when no earlier boundary exists, so short and empty texts end here
        // too.
        if (position <= 0)
            return 0;
    }
    return position;
}

} // namespace

ThinkSplitter::ThinkSplitter(bool startsInThink)
    : m_inThink(startsInThink)
    , m_startedInThink(startsInThink)
{
}

QList<StreamChunk> ThinkSplitter::feed(const QString& piece)
{
    m_buffer += piece;
    QList<StreamChunk> out;
    qsizetype from = 0; // what lies before is given out
    for (;;) {
        const QStringView rest = QStringView(m_buffer).mid(from);
        if (m_inThink) {
            const qsizetype close = rest.indexOf(kCloseTag);
            if (close >= 0) {
                if (close > 0)
                    out << chunk::Reasoning{rest.left(close).toString()};
                // Only the offset moves; the buffer stays unchanged while views into it are in
                // use.
                from += close + kCloseTag.size();
                m_inThink = false;
                m_sawClose = true;
                continue;
            }
            const QString tail = rest.toString();
            const qsizetype keepFrom = startOfLastGraphemes(tail, kHeldBack);
            if (keepFrom > 0)
                out << chunk::Reasoning{tail.left(keepFrom)};
            m_buffer = tail.mid(keepFrom);
            return out;
        }
        const qsizetype open = rest.indexOf(kOpenTag);
        if (open >= 0) {
            if (open > 0)
                out << chunk::Text{rest.left(open).toString()};
            from += open + kOpenTag.size();
            m_inThink = true;
            continue;
        }
        if (!rest.isEmpty())
            out << chunk::Text{rest.toString()};
        m_buffer.clear();
        return out;
    }
}

QList<StreamChunk> ThinkSplitter::flush()
{
    if (m_buffer.isEmpty())
        return {};
    // Started in a think block, "abc" with no closing tag comes out as text; once a tag has
    // closed, a later unclosed block stays reasoning.
    const bool reasoning = m_inThink && !(m_startedInThink && !m_sawClose);
    QList<StreamChunk> out;
    if (reasoning)
        out << chunk::Reasoning{m_buffer};
    else
        out << chunk::Text{m_buffer};
    m_buffer.clear();
    return out;
}

} // namespace qm
