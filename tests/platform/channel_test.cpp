#include "platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace qm {
namespace {

TEST(ChannelTest, DeliversInOrderThenEnds)
{
    auto [channel, reader] = makeChannel<int>();
    CancellationToken token;
    std::thread producer([channel = channel] {
        for (int i = 0; i < 1000; ++i)
            channel->send(i);
        channel->finish();
    });
    int expected = 0;
    while (auto value = reader.next(token))
        EXPECT_EQ(*value, expected++);
    EXPECT_EQ(expected, 1000);
    producer.join();
}

TEST(ChannelTest, FailureArrivesAfterQueuedValues)
{
    auto [channel, reader] = makeChannel<int>();
    CancellationToken token;
    channel->send(1);
    channel->fail(std::make_exception_ptr(std::runtime_error("broken")));
    EXPECT_EQ(reader.next(token), 1);
    EXPECT_THROW(reader.next(token), std::runtime_error);
}

TEST(ChannelTest, CancellationWakesABlockedReader)
{
    auto [channel, reader] = makeChannel<int>();
    CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        token.cancel();
    });
    EXPECT_THROW(reader.next(token), CancelledError);
    canceller.join();
}

TEST(ChannelTest, ReaderGoingAwayStopsTheProducer)
{
    auto [channel, reader] = makeChannel<int>();
    std::atomic<int> terminations{0};
    channel->setOnTermination([&] { ++terminations; });
    {
        ChannelReader<int> dropped = std::move(reader);
    }
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(channel->send(1));
    channel->finish();
    EXPECT_EQ(terminations, 1);
}

TEST(ChannelTest, FinishedChannelDoesNotRunTermination)
{
    auto [channel, reader] = makeChannel<int>();
    int terminations = 0;
    channel->setOnTermination([&] { ++terminations; });
    channel->finish();
    reader.close();
    EXPECT_EQ(terminations, 0);
}

} // namespace
} // namespace qm
