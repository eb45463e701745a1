#pragma once

#include <QChar>
#include <QString>

namespace qm {

// Horizontal white space as the tools see it: the tab and the Unicode space separators (Zs),
// never a line break or a carriage return.
inline bool isHorizontalSpace(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// The text without horizontal white space at either end.
inline QString trimmedHorizontally(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace qm
