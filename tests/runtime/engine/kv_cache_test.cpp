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

// Full layers share one block that moves as it grows; each layer's keys and values must move with
// their own rows, beside a sliding layer's ring.
TEST(KvCache, GrowingMovesEveryFullLayersRows)
{
    KvCache cache({{64, 0}, {32, 4}, {128, 0}}, 8192);
    const auto mark = [](int layer, int position, int side, int c) {
        return static_cast<float>(((layer * 8192 + position) * 2 + side) * 128 + c);
    };
    const auto fill = [&](int begin, int end) {
        for (int layer : {0, 2}) {
            const int dim = cache.layerShape(layer).kvDim;
            for (int p = begin; p < end; ++p) {
                for (int c = 0; c < dim; ++c) {
                    cache.keys(layer, p)[c] = mark(layer, p, 0, c);
                    cache.values(layer, p)[c] = mark(layer, p, 1, c);
                }
            }
        }
    };
    cache.beginStep(0, 300);
    fill(0, 300);
    cache.keys(1, 299)[31] = -1.0f;
    const std::size_t before = cache.byteSize();
    cache.beginStep(300, 1000);
    ASSERT_GT(cache.byteSize(), before);
    fill(300, 1300);
    for (int layer : {0, 2}) {
        for (int p = 0; p < 1300; ++p) {
            for (int c = 0; c < cache.layerShape(layer).kvDim; ++c) {
                ASSERT_EQ(cache.keys(layer, p)[c], mark(layer, p, 0, c)) << layer << ", " << p;
                ASSERT_EQ(cache.values(layer, p)[c], mark(layer, p, 1, c)) << layer << ", " << p;
            }
        }
    }
    EXPECT_EQ(cache.keys(1, 299)[31], -1.0f) << "the ring kept its newest rows";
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
