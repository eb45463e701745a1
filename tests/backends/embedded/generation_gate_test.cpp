#include "backends/embedded/generation_gate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Starts a thread that acquires the gate, records its name and releases; waits until it queued.
std::thread waiter(MLXGenerationGate& gate, int name, int expectedWaiters, std::vector<int>& order, std::mutex& m)
{
    std::thread t([&gate, &order, &m, name] {
        gate.acquire();
        {
            std::lock_guard lock(m);
            order.push_back(name);
        }
        gate.release();
    });
    while (gate.waiterCount() < expectedWaiters)
        std::this_thread::yield();
    return t;
}

TEST(GenerationGateTest, FreeGateIsTakenAtOnceAndFreedAgain)
{
    MLXGenerationGate gate;
    EXPECT_FALSE(gate.isBusy());
    gate.acquire();
    EXPECT_TRUE(gate.isBusy());
    gate.release();
    EXPECT_FALSE(gate.isBusy());
}

TEST(GenerationGateTest, WaitersAreServedInArrivalOrder)
{
    MLXGenerationGate gate;
    std::vector<int> order;
    std::mutex m;
    gate.acquire();
    std::vector<std::thread> threads;
    for (int i = 1; i <= 3; ++i)
        threads.push_back(waiter(gate, i, i, order, m));
    EXPECT_TRUE(order.empty());
    gate.release(); // handed to waiter 1, never free in between
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(gate.isBusy());
}

TEST(GenerationGateTest, HandOverKeepsTheGateBusyAndLateComersQueueBehind)
{
    MLXGenerationGate gate;
    std::vector<int> order;
    std::mutex m;
    gate.acquire();
    // Waiter 1 holds on until told to go, so a fourth caller arrives while the gate is handed on.
    std::mutex hold;
    hold.lock();
    std::thread first([&] {
        gate.acquire();
        {
            std::lock_guard lock(m);
            order.push_back(1);
        }
        std::lock_guard wait(hold);
        gate.release();
    });
    while (gate.waiterCount() < 1)
        std::this_thread::yield();
    std::thread second = waiter(gate, 2, 2, order, m);
    gate.release();
    while (true) {
        std::lock_guard lock(m);
        if (!order.empty())
            break;
    }
    EXPECT_TRUE(gate.isBusy());
    std::thread fourth = waiter(gate, 4, 2, order, m);
    hold.unlock();
    first.join();
    second.join();
    fourth.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
}

} // namespace
} // namespace qm
