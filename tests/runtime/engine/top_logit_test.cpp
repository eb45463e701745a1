#include "runtime/engine/model/top_logit.h"
#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace qm::engine {
namespace {

struct TopLogitCase
{
    std::string name;
    std::vector<float> logits;
    std::int32_t expected; // -1: no answer, the caller scans the row itself
};

// Each row is offered in ranges of every width from 1 to its length, in reverse order and
// spread over a pool, so ties and maxima land on either side of a range boundary.
TEST(TopLogit, MatchesTheGreedyPickWhateverTheRanges)
{
    const float nan = std::nanf("");
    const std::vector<TopLogitCase> cases = {
        {"single", {0.5f}, 0},
        {"last", {-3.0f, -2.0f, -1.0f}, 2},
        {"tie: lowest index", {1.0f, 7.0f, 2.0f, 7.0f, 7.0f}, 1},
        {"tie across every range", {4.0f, 4.0f, 4.0f, 4.0f, 4.0f, 4.0f, 4.0f}, 0},
        {"zeros of both signs tie", {-1.0f, -0.0f, 0.0f, -2.0f}, 1},
        {"infinities", {-INFINITY, INFINITY, 3.0f, INFINITY}, 1},
        {"all minus infinity", {-INFINITY, -INFINITY}, 0},
        {"large negative beats smaller", {-1e30f, -1e29f, -5e30f}, 1},
        {"NaN: no answer", {1.0f, nan, 2.0f}, -1},
        {"NaN first: no answer", {nan, 1.0f}, -1},
    };
    ThreadPool pool(3);
    for (const auto &c : cases) {
        const int n = static_cast<int>(c.logits.size());
        if (c.expected >= 0) // the greedy sampler's own pick agrees
            ASSERT_EQ(std::max_element(c.logits.begin(), c.logits.end()) - c.logits.begin(), c.expected) << c.name;
        for (int width = 1; width <= n; ++width) {
            TopLogit reversed;
            for (int end = n; end > 0; end -= width)
                reversed.offer(c.logits.data(), std::max(0, end - width), end);
            EXPECT_EQ(reversed.index(), c.expected) << c.name << ", ranges of " << width << ", reversed";
            TopLogit pooled;
            pool.parallelFor(c.logits.size(), width, [&](std::size_t begin, std::size_t end) {
                pooled.offer(c.logits.data(), static_cast<int>(begin), static_cast<int>(end));
            });
            EXPECT_EQ(pooled.index(), c.expected) << c.name << ", ranges of " << width << ", pooled";
        }
    }
    EXPECT_EQ(TopLogit().index(), -1) << "nothing offered";
}

} // namespace
} // namespace qm::engine
