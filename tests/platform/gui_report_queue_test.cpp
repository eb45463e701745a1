#include "platform/gui_report_queue.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

void serveUntil(const std::atomic<bool>& done)
{
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void serveFor(std::chrono::milliseconds span)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < span.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Keeps the GUI thread busy for 3 ms of every 5 while it lives, as heavy drawing would.
class BusyTimer {
public:
    BusyTimer()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [] { std::this_thread::sleep_for(3ms); });
        m_timer.start();
    }

private:
    QTimer m_timer;
};

TEST(GuiReportQueueTest, PostsAndCallsRunOnTheGuiThreadInTheOrderTheyWereMade)
{
    auto gui = std::make_shared<GuiExecutor>();
    GuiReportQueue queue(gui, CancellationToken());
    BusyTimer busy;
    std::vector<int> order;
    bool allOnGui = true;
    std::atomic<bool> done = false;
    const auto note = [&](int i) {
        allOnGui = allOnGui && QThread::currentThread() == QCoreApplication::instance()->thread();
        order.push_back(i);
    };
    std::thread worker([&] {
        for (int i = 0; i < 20000; ++i) {
            // Mostly posts, some long ones that outlast a slice, and a blocking call now and then.
            if (i % 1000 == 999) {
                queue.call([&, i] { note(i); });
            } else {
                queue.post([&, i] {
                    if (i % 500 == 0)
                        std::this_thread::sleep_for(5ms);
                    note(i);
                });
            }
        }
        done = true;
    });
    serveUntil(done);
    worker.join();
    serveFor(50ms);
    EXPECT_TRUE(allOnGui);
    ASSERT_EQ(order.size(), 20000u);
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(order[std::size_t(i)], i);
}

TEST(GuiReportQueueTest, PostingNeverWaitsForTheGuiThread)
{
    auto gui = std::make_shared<GuiExecutor>();
    GuiReportQueue queue(gui, CancellationToken());
    int ran = 0;
    // The GUI thread serves no events while the worker posts.
    auto posted = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i)
            queue.post([&] { ++ran; });
    });
    ASSERT_EQ(posted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ran, 0);
    serveFor(50ms);
    EXPECT_EQ(ran, 1000);
}

TEST(GuiReportQueueTest, OtherEventsRunBetweenSlicesOfAFlood)
{
    auto gui = std::make_shared<GuiExecutor>();
    GuiReportQueue queue(gui, CancellationToken());
    int ran = 0;
    int ranWhenTimerFired = -1;
    std::thread([&] {
        for (int i = 0; i < 200; ++i) {
            queue.post([&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
        }
    }).join();
    QTimer::singleShot(0, [&] { ranWhenTimerFired = ran; });
    EXPECT_TRUE(qmtest::waitFor([&] { return ran == 200; })) << ran; // 200 ms of reports, longer on a loaded machine
    EXPECT_GT(ranWhenTimerFired, 0);
    EXPECT_LT(ranWhenTimerFired, 200); // the window got a turn before the flood ended
}

TEST(GuiReportQueueTest, AnEndedLifetimeDropsQueuedReportsAndRefusesNewOnes)
{
    auto gui = std::make_shared<GuiExecutor>();
    CancellationToken lifetime;
    GuiReportQueue queue(gui, lifetime);
    int ran = 0;
    std::thread([&] {
        for (int i = 0; i < 10; ++i)
            queue.post([&] { ++ran; });
    }).join();
    lifetime.cancel();
    serveFor(50ms);
    EXPECT_EQ(ran, 0);
    bool postRefused = false;
    bool callRefused = false;
    std::thread([&] {
        try {
            queue.post([&] { ++ran; });
        } catch (const GuiHopAborted&) {
            postRefused = true;
        }
        try {
            queue.call([&] { ++ran; });
        } catch (const GuiHopAborted&) {
            callRefused = true;
        }
    }).join();
    EXPECT_TRUE(postRefused);
    EXPECT_TRUE(callRefused);
    serveFor(20ms);
    EXPECT_EQ(ran, 0);
}

TEST(GuiReportQueueTest, AShutDownExecutorDropsQueuedReports)
{
    auto gui = std::make_shared<GuiExecutor>();
    GuiReportQueue queue(gui, CancellationToken());
    int ran = 0;
    std::thread([&] { queue.post([&] { ++ran; }); }).join();
    gui->shutdown();
    serveFor(50ms);
    EXPECT_EQ(ran, 0);
}

} // namespace
} // namespace qm
