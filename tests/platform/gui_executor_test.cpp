#include "platform/gui_executor.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Serves the GUI thread's events until `done` holds.
void serveUntil(const std::atomic<bool>& done)
{
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(GuiExecutorTest, RunsOnTheGuiThreadInOrderAndReturnsResults)
{
    GuiExecutor executor;
    std::vector<int> order;
    std::atomic<bool> done{false};
    bool allOnGui = true;
    int sum = 0;
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            sum += executor.call([&, i] {
                allOnGui = allOnGui && QThread::currentThread() == QCoreApplication::instance()->thread();
                order.push_back(i);
                return i;
            });
        }
        done = true;
    });
    serveUntil(done);
    worker.join();
    EXPECT_TRUE(allOnGui);
    EXPECT_EQ(sum, 49 * 50 / 2);
    ASSERT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(GuiExecutorTest, CallOnTheGuiThreadRunsAtOnceAndExceptionsCrossOver)
{
    GuiExecutor executor;
    EXPECT_EQ(executor.call([] { return 7; }), 7); // no deadlock
    std::atomic<bool> done{false};
    bool threw = false;
    std::thread worker([&] {
        try {
            executor.call([] { throw std::runtime_error("bad"); });
        } catch (const std::runtime_error&) {
            threw = true;
        }
        done = true;
    });
    serveUntil(done);
    worker.join();
    EXPECT_TRUE(threw);
}

TEST(GuiExecutorTest, ShutdownFailsWaitingAndLaterHopsFast)
{
    GuiExecutor executor;
    std::atomic<int> aborted{0};
    std::atomic<bool> ran{false};
    std::thread worker([&] {
        try {
            executor.call([&] { ran = true; }); // the GUI thread never serves it
        } catch (const GuiHopAborted&) {
            ++aborted;
        }
        try {
            executor.call([&] { ran = true; });
        } catch (const GuiHopAborted&) {
            ++aborted;
        }
    });
    QThread::msleep(20);
    executor.shutdown();
    worker.join();
    QCoreApplication::processEvents(); // the queued closure is dropped
    EXPECT_EQ(aborted, 2);
    EXPECT_FALSE(ran);
}

TEST(GuiExecutorTest, LifetimeTokenEndsAWaitingHop)
{
    GuiExecutor executor;
    CancellationToken lifetime;
    std::atomic<bool> aborted{false};
    std::thread worker([&] {
        try {
            executor.call([] {}, &lifetime);
        } catch (const GuiHopAborted&) {
            aborted = true;
        }
    });
    QThread::msleep(20);
    lifetime.cancel();
    worker.join();
    EXPECT_TRUE(aborted);
    QCoreApplication::processEvents();
}

} // namespace
} // namespace qm
