/*
 * Checks the function that computes the scroll position for revealing an item, using fixed
 * geometry and no window.
 */
#include "app/settings/scroll_reveal.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(RevealedContentYTest, MovesAsLittleAsItCanAndStaysInsideTheContent)
{
    // A view 400 high over content 1000 high, 8 of margin around the item.
    const struct {
        const char* what;
        double contentY, itemTop, itemBottom, expected;
    } cases[] = {
        {"already shown", 100, 200, 240, 100},
        {"below: its bottom at the bottom", 0, 500, 540, 148},
        {"above: its top at the top", 300, 100, 140, 92},
        {"taller than the view: its top at the top", 0, 300, 900, 292},
        {"near the start: not above 0", 300, 4, 30, 0},
        {"near the end: not past the end", 0, 970, 1000, 600},
    };
    // Traced with the margin: below gives 540 + 8 - 400 = 148, above 100 - 8 = 92. Near the end
    // 608 is cut to 1000 - 400 = 600.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(revealedContentY(c.contentY, 400, 1000, c.itemTop, c.itemBottom, 8), c.expected);
    }
    // Here the largest offset would be 300 - 400 = -100, so 0 has to win.
    EXPECT_DOUBLE_EQ(revealedContentY(0, 400, 300, 250, 290, 8), 0) << "content shorter than the view";
}

} // namespace
} // namespace qm
