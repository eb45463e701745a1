#include "runtime/engine/model/kv_cache.h"

#include <gtest/gtest.h>

namespace qm::engine {
namespace {

// The tokens decoded after a prompt step must not move the cache: each move copies every layer's
// rows and stalls that token.
TEST(KvCache, TokensDecodedAfterAPromptKeepTheirRowsInPlace)
{
    KvCache cache(2, 8, 4096);
    cache.beginStep(0, 512);
    cache.keys(1, 511)[7] = 3.0f;
    cache.values(0, 0)[0] = 5.0f;
    const float *keys = cache.keys(1, 0);
    for (int position = 512; position < 768; ++position) {
        cache.beginStep(position, 1);
        ASSERT_EQ(cache.keys(1, 0), keys) << "position " << position;
    }
    // Growing later keeps what the rows hold.
    cache.beginStep(768, 1);
    EXPECT_EQ(cache.keys(1, 511)[7], 3.0f);
    EXPECT_EQ(cache.values(0, 0)[0], 5.0f);
}

TEST(KvCache, RoomAheadStopsAtTheCapacity)
{
    KvCache cache(1, 4, 600);
    cache.beginStep(0, 512);
    EXPECT_LE(cache.byteSize(), 2 * 600 * 4 * sizeof(float));
    cache.beginStep(599, 1);
    cache.keys(0, 599)[3] = 1.0f;
    EXPECT_EQ(cache.keys(0, 599)[3], 1.0f);
}

} // namespace
} // namespace qm::engine
