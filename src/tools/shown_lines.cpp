/*
 * Cuts an over-long line of UTF-8 for display without splitting a character, and marks the cut.
 */
#include "tools/shown_lines.h"

#include "tools/file_access.h"

namespace qm {

QByteArray shownLine(const char* data, std::size_t size, bool continues)
{
    // A short line that continues still gets the note.
    if (size <= kMaxShownLineBytes && !continues)
        return QByteArray(data, qsizetype(size));
    const std::size_t kept = utf8PrefixBoundary(data, std::min(size, kMaxShownLineBytes));
    return QByteArray(data, qsizetype(kept)) + " [\xE2\x80\xA6 line cut at " + QByteArray::number(qulonglong(kMaxShownLineBytes))
           + " bytes]";
}

} // namespace qm
