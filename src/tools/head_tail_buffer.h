#pragma once

#include <QByteArray>
#include <QString>

namespace qm {

// Keeps the first and the last bytes of a stream of any length, so memory stays bounded.
class HeadTailBuffer final {
public:
    HeadTailBuffer(qsizetype headBytes, qsizetype tailBytes);

    void append(const char* data, qsizetype size);
    // Every byte appended so far, kept or not.
    qint64 totalBytes() const { return m_total; }

    // The stream as text: all of it when it fit, else the head, a line naming how many bytes were
    // cut, and the tail, both cut at character boundaries. Bytes that are not valid UTF-8 become
    // replacement characters.
    QString text() const;

private:
    qsizetype m_headCapacity;
    qsizetype m_tailCapacity;
    QByteArray m_head;
    QByteArray m_tail; // grows to twice its capacity, then drops its oldest half
    qint64 m_total = 0;
};

} // namespace qm
