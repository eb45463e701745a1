#include "ui/visible_controls.h"

namespace qm {

QString visibleControls(const QString& text, bool keepLineFeeds)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool bidiControl = (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
        // Tab is kept in either mode; a carriage return is not, so with line feeds kept a CR LF
        // pair becomes \x0d and a line break.
        if (u == u'\t' || (keepLineFeeds && u == u'\n'))
            shown.append(c);
        else if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            shown.append(QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0')));
        else if (bidiControl)
            shown.append(QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0')));
        else
            shown.append(c);
    }
    return shown;
}

} // namespace qm
