/*
 * Narrows a growing text to its visible range: each update() searches the new tail for a tool call
 * marker, then moves both ends inward past whitespace.
 */
#include "ui/agent/visible_stream_text.h"

#include "backends/postprocess/tool_call_markup.h"

#include <algorithm>

namespace qm {

void VisibleStreamText::update(QStringView text)
{
    if (m_cut < 0) {
        // With an 11-character longest marker and 50 characters seen, the search restarts at 40,
        // which catches a marker split across two updates.
        qsizetype longest = 0;
        for (const QStringView marker : kToolCallStartMarkers)
            longest = std::max(longest, marker.size());
        // A marker may have begun just before the end seen last time.
        const qsizetype from = std::max<qsizetype>(0, m_seen - (longest - 1));
        for (const QStringView marker : kToolCallStartMarkers) {
            const qsizetype at = text.indexOf(marker, from);
            if (at >= 0 && (m_cut < 0 || at < m_cut))
                m_cut = at;
        }
    }
    m_seen = text.size();
    const qsizetype limit = m_cut >= 0 ? m_cut : text.size();
    while (m_begin < limit && text.at(m_begin).isSpace())
        ++m_begin;
    m_end = limit;
    while (m_end > m_begin && text.at(m_end - 1).isSpace())
        --m_end;
}

} // namespace qm
