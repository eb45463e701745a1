/*
 * Scans reply text for the tag that would change the current state, cutting it into runs labelled
 * by that state. State and any held-back tag start carry over between calls, so pieces must arrive
 * in order. Tags count only on whole-character boundaries.
 */
#include "backends/think_state.h"

#include <QTextBoundaryFinder>

#include <vector>

namespace qm {

namespace {

const QString kOpenTag = QStringLiteral("<think>");
const QString kCloseTag = QStringLiteral("</think>");

// Which positions of `text` start a user-perceived character (plus its end).
std::vector<bool> graphemeStarts(const QString& text)
{
    // One extra entry lets a tag ending exactly at the end of the text be looked up.
    std::vector<bool> starts(static_cast<std::size_t>(text.size()) + 1, false);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // toNextBoundary() returns -1 past the last boundary, which ends the loop.
    for (qsizetype position = 0; position >= 0; position = finder.toNextBoundary())
        starts[static_cast<std::size_t>(position)] = true;
    return starts;
}

} // namespace

QList<ThinkState::Emission> ThinkState::process(const QString& piece)
{
    m_buffer += piece;
    QList<Emission> result;
    const auto addRun = [&](qsizetype from, qsizetype to) {
        // Empty runs are dropped, so "<think></think>" yields nothing.
        if (to > from) {
            result.append({m_state == State::inThink ? Emission::Kind::reasoning : Emission::Kind::text,
                           m_buffer.mid(from, to - from)});
        }
    };

    // Tags start with '<'; without one the whole buffer is one run.
    if (!m_buffer.contains(QLatin1Char('<'))) {
        addRun(0, m_buffer.size());
        m_buffer.clear();
        return result;
    }

    const std::vector<bool> starts = graphemeStarts(m_buffer);
    const qsizetype size = m_buffer.size();
    qsizetype runStart = 0;
    qsizetype position = 0;
    while (position < size) {
        const QString& tag = m_state == State::text ? kOpenTag : kCloseTag;
        const QStringView remainder = QStringView(m_buffer).mid(position);
        if (m_buffer.at(position) == QLatin1Char('<')) {
            // A combining mark after '>' joins its character, so the tag then stays ordinary text.
            if (remainder.startsWith(tag) && starts[static_cast<std::size_t>(position + tag.size())]) {
                // Must precede the state change, since addRun labels the run by m_state.
                addRun(runStart, position);
                m_state = m_state == State::text ? State::inThink : State::text;
                position += tag.size();
                runStart = position;
                continue;
            }
            // "Hi <think" emits "Hi " and holds "<think"; a following ">" completes the tag.
            if (remainder == QStringView(tag).chopped(1)) {
                addRun(runStart, position);
                m_buffer = remainder.toString();
                return result;
            }
        }
        // The rest of this character belongs to the run.
        do {
            ++position;
        } while (position < size && !starts[static_cast<std::size_t>(position)]);
    }
    addRun(runStart, size);
    m_buffer.clear();
    return result;
}

} // namespace qm
