#include "app/first_window_size.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FirstWindowSizeTest, FitsTheScreensFreeAreaWithItsFrameAndKeepsTheLeastSize)
{
    const QSize wanted{1280, 820};
    const QSize minimum{900, 600};
    const struct {
        QSize available;
        QSize expected;
    } cases[] = {
        {{2560, 1440}, {1280, 820}}, // room to spare: the wanted size, not more
        {{1296, 868}, {1280, 820}},  // exactly enough with the frame
        {{1280, 800}, {1264, 752}},  // a laptop screen: both sides give way
        {{1280, 768}, {1264, 720}},  // the same with a panel along one edge
        {{1024, 768}, {1008, 720}},
        {{800, 600}, {900, 600}},    // a screen smaller than the least size: the least size
        {{1920, 620}, {1280, 600}},  // only the height gives way, down to its least
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.available.width() << "x" << c.available.height());
        EXPECT_EQ(firstWindowSize(wanted, minimum, c.available), c.expected);
    }
}

} // namespace
} // namespace qm
