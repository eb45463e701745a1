#include "app/first_window_size.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Screens' free areas and the first size of a window that wants 1280 by 820 and needs 900 by 600.
struct ScreenCase {
    QSize available;
    QSize expected;
};
constexpr ScreenCase kScreens[] = {
    {{2560, 1440}, {1280, 820}}, // room to spare: the wanted size, not more
    {{1296, 868}, {1280, 820}},  // exactly enough with the frame
    {{1280, 800}, {1264, 752}},  // a laptop screen: both sides give way
    {{1280, 768}, {1264, 720}},  // the same with a panel along one edge
    {{1024, 768}, {1008, 720}},
    {{800, 600}, {900, 600}},    // a screen smaller than the least size: the least size
    {{1920, 620}, {1280, 600}},  // only the height gives way, down to its least
};

TEST(FirstWindowSizeTest, FitsTheScreensFreeAreaWithItsFrameAndKeepsTheLeastSize)
{
    for (const ScreenCase& screen : kScreens) {
        SCOPED_TRACE(testing::Message() << screen.available.width() << "x" << screen.available.height());
        EXPECT_EQ(firstWindowSize({1280, 820}, {900, 600}, screen.available), screen.expected);
    }
}

} // namespace
} // namespace qm
