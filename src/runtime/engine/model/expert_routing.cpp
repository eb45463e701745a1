/*
 * Softmaxes the router logits one token row at a time on the calling thread, then orders expert
 * indices by probability and writes the best topK to that token's stretch of the caller's array.
 * The two work vectors are reused between rows.
 */
#include "runtime/engine/model/expert_routing.h"

#include "runtime/engine/kernels/elementwise.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace qm::engine {

void routeTokens(std::span<const float> logits, int tokens, int experts, int topK, bool normalize,
                 std::span<ExpertChoice> choices)
{
    std::vector<float> probabilities(experts);
    std::vector<int> order(experts);
    for (int t = 0; t < tokens; ++t) {
        const float *row = logits.data() + static_cast<std::size_t>(t) * experts;
        std::copy(row, row + experts, probabilities.begin());
        float max = 0.0f;
        const float inverse = 1.0f / expAboveMax(probabilities.data(), experts, max);
        std::iota(order.begin(), order.end(), 0);
        // Only the first topK places get sorted, so topK must not exceed experts.
        std::partial_sort(order.begin(), order.begin() + topK, order.end(), [&](int a, int b) {
            return probabilities[a] != probabilities[b] ? probabilities[a] > probabilities[b] : a < b;
        });
        ExpertChoice *chosen = choices.data() + static_cast<std::size_t>(t) * topK;
        float total = 0.0f;
        for (int j = 0; j < topK; ++j) {
            chosen[j] = {order[j], probabilities[order[j]] * inverse};
            total += chosen[j].weight;
        }
        if (normalize) {
            // Chosen probabilities 0.5 and 0.3 total 0.8 and become 0.625 and 0.375.
            for (int j = 0; j < topK; ++j)
                chosen[j].weight /= total;
        }
    }
}

} // namespace qm::engine
