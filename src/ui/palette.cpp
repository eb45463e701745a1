/*
 * Turns colour texts into opaque colours. The getters pass their constants through fromHex() to
 * colorFromHex(), the parser that QML also reaches through color(). Nothing is cached, so each
 * getter call parses its text again.
 */
#include "ui/palette.h"

#include <limits>

namespace qm {

namespace {

bool isLetterOrDigit(QChar c) { return c.isLetterOrNumber(); }

// Gives -1 for anything but an ASCII hexadecimal digit, which colorFromHex() uses to reject a
// prefix and to stop reading.
int hexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

QColor fromHex(const char* hex) { return colorFromHex(QString::fromLatin1(hex)); }

} // namespace

QColor colorFromHex(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // A sign is trimmed too, so "-ff" reads as "ff"; a leading "z" stays and stops the reading at
    // zero, which gives black.
    while (begin < end && !isLetterOrDigit(text[begin]))
        ++begin;
    while (end > begin && !isLetterOrDigit(text[end - 1]))
        --end;

    // A scanner of unsigned 64-bit hexadecimal numbers: an optional "0x" prefix, then digits;
    // a number too large for 64 bits saturates.
    qsizetype i = begin;
    if (end - i > 2 && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X') && hexDigitValue(text[i + 2]) >= 0)
        i += 2;
    quint64 value = 0;
    for (; i < end; ++i) {
        const int digit = hexDigitValue(text[i]);
        if (digit < 0)
            break;
        // Another shift would push out the top bits. The saturated value stays above this bound,
        // so further digits leave it there and its low 24 bits give white.
        if (value > (std::numeric_limits<quint64>::max() >> 4)) {
            value = std::numeric_limits<quint64>::max();
            continue;
        }
        value = (value << 4) | quint64(digit);
    }

    // "#16161c" gives 0x16161c: red 22, green 22, blue 28. A short "#fff" is not widened: 0x000fff
    // gives red 0, green 15, blue 255.
    const auto low = quint32(value);
    return QColor::fromRgb((low >> 16) & 0xff, (low >> 8) & 0xff, low & 0xff);
}

Palette::Palette(QObject* parent)
    : QObject(parent)
{
}

QColor Palette::windowBackground() { return fromHex(windowBackgroundHex); }
QColor Palette::panelBackground() { return fromHex(panelBackgroundHex); }
QColor Palette::raisedSurface() { return fromHex(raisedSurfaceHex); }
QColor Palette::divider() { return fromHex(dividerHex); }
QColor Palette::primaryText() { return fromHex(primaryTextHex); }
QColor Palette::secondaryText() { return fromHex(secondaryTextHex); }
QColor Palette::tertiaryText() { return fromHex(tertiaryTextHex); }
QColor Palette::accent() { return fromHex(accentHex); }
QColor Palette::success() { return fromHex(successHex); }
QColor Palette::danger() { return fromHex(dangerHex); }
QColor Palette::wordmarkFirst() { return fromHex(wordmarkFirstHex); }
QColor Palette::wordmarkSecond() { return fromHex(wordmarkSecondHex); }
QColor Palette::inactiveIndicator() { return fromHex(inactiveIndicatorHex); }
QColor Palette::standardRed() { return fromHex(standardRedHex); }
QColor Palette::standardOrange() { return fromHex(standardOrangeHex); }
QColor Palette::standardGreen() { return fromHex(standardGreenHex); }

} // namespace qm
