/*
 * Keeps one selection as key, range and text, replaced as a whole by select(). An empty key means
 * no selection, so clear() and select() keep the other fields in step with it.
 */
#include "ui/agent/transcript_selection.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>

namespace qm {

void TranscriptSelection::select(const QString& key, int start, int end, const QString& text)
{
    if (key.isEmpty())
        return;
    // Another text reporting an empty range must not wipe the selection held under a different
    // key.
    if (start == end || text.isEmpty()) {
        if (key == m_key)
            clear();
        return;
    }
    // A selection dragged backwards arrives with start after end: 9 to 4 is stored as 4 to 9.
    const int from = std::min(start, end);
    const int to = std::max(start, end);
    if (key == m_key && from == m_start && to == m_end && text == m_text)
        return;
    m_key = key;
    m_start = from;
    m_end = to;
    m_text = text;
    emit changed();
}

void TranscriptSelection::clear()
{
    if (m_key.isEmpty())
        return;
    m_key.clear();
    m_text.clear();
    m_start = m_end = 0;
    emit changed();
}

void TranscriptSelection::forgetStreaming()
{
    if (m_key.startsWith(kStreamingPrefix))
        clear();
}

bool TranscriptSelection::copy() const
{
    if (m_text.isEmpty())
        return false;
    QGuiApplication::clipboard()->setText(m_text);
    return true;
}

} // namespace qm
