#include "app/column_widths.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FitSideColumnsTest, SideColumnsGiveWaySidebarFirstAndComeBack)
{
    const SideColumn sidebar{210, 150};
    const SideColumn agent{320, 260};
    const struct {
        double total;
        SideColumnWidths expected;
    } cases[] = {
        {1600, {210, 320}}, // room to spare: the wanted widths, not more
        {932, {210, 320}},  // exactly enough
        {900, {178, 320}},  // the sidebar gives way first
        {872, {150, 320}},  // down to its least
        {850, {150, 298}},  // then the agent panel
        {700, {150, 260}},  // neither below its least, even when the window is narrower still
        {1280, {210, 320}}, // a grown window brings both back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        const SideColumnWidths widths = fitSideColumns(c.total, sidebar, 400, agent, 2);
        EXPECT_DOUBLE_EQ(widths.sidebar, c.expected.sidebar);
        EXPECT_DOUBLE_EQ(widths.agent, c.expected.agent);
    }
}

TEST(FitSideColumnsTest, DraggedWidthsAreKeptWhenTheyFit)
{
    // A user who dragged the sidebar to 300 and the agent panel to 450 gets them back.
    const SideColumnWidths wide = fitSideColumns(1600, {300, 150}, 400, {450, 260}, 2);
    EXPECT_DOUBLE_EQ(wide.sidebar, 300);
    EXPECT_DOUBLE_EQ(wide.agent, 450);
    const SideColumnWidths narrow = fitSideColumns(1000, {300, 150}, 400, {450, 260}, 2);
    EXPECT_DOUBLE_EQ(narrow.sidebar, 150);
    EXPECT_DOUBLE_EQ(narrow.agent, 448);
}

} // namespace
} // namespace qm
