// Expert routing against the NumPy table in data/routing.json: softmax, top-k with equal
// probabilities going to the lower index, renormalisation on and off.
#include "runtime/engine/json_file.h"
#include "runtime/engine/model/expert_routing.h"

#include <gtest/gtest.h>

namespace qm::engine::test {
namespace {

TEST(ExpertRouting, MatchesTheReferenceTable)
{
    const auto cases = readJsonFile(std::filesystem::path(QM_TEST_DATA_DIR) / "routing.json");
    ASSERT_FALSE(cases.empty());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        const auto rows = c.at("logits").get<std::vector<std::vector<float>>>();
        const int topK = c.at("top_k").get<int>();
        const int experts = static_cast<int>(rows[0].size());
        std::vector<float> logits;
        for (const auto &row : rows)
            logits.insert(logits.end(), row.begin(), row.end());
        std::vector<ExpertChoice> choices(rows.size() * topK);
        routeTokens(logits, static_cast<int>(rows.size()), experts, topK, c.at("normalize").get<bool>(), choices);
        for (std::size_t t = 0; t < rows.size(); ++t) {
            for (int j = 0; j < topK; ++j) {
                const ExpertChoice &got = choices[t * topK + j];
                EXPECT_EQ(got.expert, c.at("experts")[t][j].get<int>()) << "case " << i << " token " << t << " choice " << j;
                EXPECT_NEAR(got.weight, c.at("weights")[t][j].get<float>(), 1e-6f)
                    << "case " << i << " token " << t << " choice " << j;
            }
        }
    }
}

} // namespace
} // namespace qm::engine::test
