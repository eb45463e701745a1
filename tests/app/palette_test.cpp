#include "ui/palette.h"

#include <gtest/gtest.h>

namespace {

TEST(ColorFromHex, ReadsColourTexts)
{
    struct Case {
        const char* text;
        QRgb expected;
    };
    const Case cases[] = {
        {"#16161c", 0xff16161c},
        {"16161c", 0xff16161c},
        {"  #16161c  ", 0xff16161c},
        {"#ff16161c", 0xff16161c},          // only the last six digits count
        {"#fff", 0xff000fff},               // a short text fills from blue upwards
        {"#zzzzzz", 0xff000000},            // not hexadecimal: black
        {"", 0xff000000},
        {"#12g456", 0xff000012},            // the number ends at the first non-digit
        {"0x1f9d55", 0xff1f9d55},           // the scanner's optional prefix
        {"#ffffffffffffffffffff", 0xffffffff}, // too large for 64 bits: all bits set
        {"(#5b3fd9)", 0xff5b3fd9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qm::colorFromHex(QString::fromLatin1(c.text)).rgba(), c.expected);
    }
}

TEST(Palette, NamesItsColourTexts)
{
    EXPECT_EQ(qm::Palette::windowBackground(), QColor(0x16, 0x16, 0x1c));
    EXPECT_EQ(qm::Palette::success(), QColor(0x1f, 0x9d, 0x55));
    EXPECT_EQ(qm::Palette::inactiveIndicator(), QColor(0xa3, 0xa3, 0xad));
    EXPECT_EQ(qm::Palette().color(QStringLiteral("#5b3fd9")), qm::Palette::accent());
}

} // namespace
