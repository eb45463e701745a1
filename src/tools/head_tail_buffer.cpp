/*
 * Keeps the first and last bytes of a stream in bounded memory: append() fills the head once, then
 * lets the tail roll, and text() joins them or marks the gap using the running total.
 */
#include "tools/head_tail_buffer.h"

#include "tools/file_access.h"

#include <algorithm>

namespace qm {

namespace {

// Bytes to skip at the start so the text begins on a character.
qsizetype splitCharacterAtStart(const QByteArray& bytes)
{
    qsizetype skip = 0;
    while (skip < 3 && skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80)
        ++skip;
    return skip;
}

} // namespace

HeadTailBuffer::HeadTailBuffer(qsizetype headBytes, qsizetype tailBytes)
    : m_headCapacity(headBytes)
    , m_tailCapacity(tailBytes)
{
}

void HeadTailBuffer::append(const char* data, qsizetype size)
{
    m_total += size;
    const qsizetype toHead = std::min(size, m_headCapacity - m_head.size());
    if (toHead > 0) {
        m_head.append(data, toHead);
        data += toHead;
        size -= toHead;
    }
    if (size <= 0)
        return;
    // This chunk alone fills the tail, so older tail bytes are dropped.
    if (size >= m_tailCapacity) {
        m_tail = QByteArray(data + size - m_tailCapacity, m_tailCapacity);
        return;
    }
    m_tail.append(data, size);
    // Trimming waits until the tail passes twice its capacity, so small appends don't each shift
    // the bytes.
    if (m_tail.size() > 2 * m_tailCapacity)
        m_tail.remove(0, m_tail.size() - m_tailCapacity);
}

QString HeadTailBuffer::text() const
{
    const QByteArray tail = m_tail.right(m_tailCapacity);
    const qint64 cut = m_total - m_head.size() - tail.size();
    // Joining before decoding keeps a character that straddles head and tail whole.
    if (cut == 0)
        return decodeUtf8Verbatim(m_head + tail);
    const QByteArray head = m_head.left(qsizetype(utf8PrefixBoundary(m_head.constData(), std::size_t(m_head.size()))));
    const QByteArray end = tail.mid(splitCharacterAtStart(tail));
    // Counts trimmed partial characters too: 1000 bytes with 98 and 199 kept give 703.
    const qint64 omitted = m_total - head.size() - end.size();
    return decodeUtf8Verbatim(head)
           + QStringLiteral("\n[\u2026 %1 bytes of output cut \u2026]\n").arg(omitted)
           + decodeUtf8Verbatim(end);
}

} // namespace qm
