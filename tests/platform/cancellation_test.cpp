#include "platform/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm {
namespace {

TEST(CancellationTest, CallbacksRunOnceAndRegistrationsDetach)
{
    CancellationToken token;
    int fired = 0;
    int detached = 0;
    auto kept = token.onCancel([&] { ++fired; });
    {
        auto dropped = token.onCancel([&] { ++detached; });
    }
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(detached, 0);

    int late = 0;
    auto afterwards = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1); // an already cancelled token runs the callback at once
}

TEST(CancellationTest, DroppingARegistrationWaitsForItsRunningCallback)
{
    CancellationToken token;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    auto registration = std::make_unique<CancellationToken::Registration>(token.onCancel([&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        finished = true;
    }));
    std::thread canceller([&] { token.cancel(); });
    while (!started)
        std::this_thread::yield();
    registration.reset(); // returns only once the running callback has returned
    EXPECT_TRUE(finished);
    canceller.join();
}

} // namespace
} // namespace qm
