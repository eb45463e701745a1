#include "platform/serial_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace qm {
namespace {

TEST(SerialWorkerTest, RunsJobsOneAtATimeInOrderOnItsThread)
{
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    bool onWorker = true;
    {
        SerialWorker worker("test");
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(worker.post([&, i] {
                overlapped = overlapped || ++running > 1;
                onWorker = onWorker && worker.isWorkerThread();
                order.push_back(i);
                --running;
            }));
        }
    } // joins after the queue has drained
    ASSERT_EQ(order.size(), 100u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(onWorker);
}

TEST(SerialWorkerTest, StoppedWorkerRefusesWorkAndSurvivesAThrowingJob)
{
    SerialWorker worker("test");
    std::atomic<bool> after{false};
    worker.post([] { throw std::runtime_error("job failed"); });
    worker.post([&] { after = true; });
    worker.stop();
    EXPECT_TRUE(after);
    EXPECT_FALSE(worker.post([] {}));
}

} // namespace
} // namespace qm
