/*
 * Shortens a text by dropping its middle; a kept part gives up one unit rather than hold half a
 * surrogate pair.
 */
#include "model/text_cut.h"

#include <algorithm>

namespace qm {

QString cutMiddle(const QString& text, qsizetype maxUnits)
{
    if (text.size() <= maxUnits)
        return text;
    // For maxUnits 10 this keeps 4 units, the mark and 5 units.
    qsizetype head = std::max<qsizetype>(0, (maxUnits - 1) / 2);
    qsizetype tail = std::max<qsizetype>(0, maxUnits - 1 - head);
    if (head > 0 && text.at(head - 1).isHighSurrogate())
        --head;
    if (tail > 0 && text.at(text.size() - tail).isLowSurrogate())
        --tail;
    return text.left(head) + QChar(0x2026) + text.right(tail);
}

} // namespace qm
