#include "runtime/engine/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace qm::engine {
namespace {

TEST(Sampler, GreedyAtTemperatureZeroTakesTheFirstBest)
{
    Sampler sampler({0.0f, 0.95f, 1});
    EXPECT_EQ(sampler.sample(std::vector<float>{0.1f, 3.0f, -1.0f, 3.0f}), 1);
}

TEST(Sampler, TopPKeepsOnlyTheNucleus)
{
    // Probabilities 0.5, 0.3, 0.15, 0.05: top-p 0.7 keeps the first two, in ratio 5:3.
    const std::vector<float> logits{std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)};
    Sampler sampler({1.0f, 0.7f, 3});
    std::map<int, int> counts;
    for (int i = 0; i < 8000; ++i)
        ++counts[sampler.sample(logits)];
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_NEAR(counts[0] / 8000.0, 0.625, 0.03);
}

TEST(Sampler, FullDistributionWithTopPOneAndSmallNucleusIsGreedy)
{
    const std::vector<float> logits{std::log(0.5f), std::log(0.3f), std::log(0.2f)};
    Sampler all({1.0f, 1.0f, 5});
    std::map<int, int> counts;
    for (int i = 0; i < 6000; ++i)
        ++counts[all.sample(logits)];
    EXPECT_NEAR(counts[2] / 6000.0, 0.2, 0.03);
    Sampler narrow({1.0f, 0.01f, 5});
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(narrow.sample(logits), 0);
}

TEST(Sampler, NucleusBeyondTheFirstCandidatesOfALargeVocabulary)
{
    // 1000 equally likely tokens: top-p 0.5 needs 500 of them, past the partial sort's first 64.
    const std::vector<float> logits(1000, 0.0f);
    Sampler sampler({0.6f, 0.5f, 9});
    int highest = 0;
    for (int i = 0; i < 4000; ++i)
        highest = std::max(highest, sampler.sample(logits));
    EXPECT_GE(highest, 400);
    EXPECT_LT(highest, 500);
}

} // namespace
} // namespace qm::engine
