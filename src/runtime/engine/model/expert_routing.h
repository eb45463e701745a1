#pragma once

#include <span>

namespace qm::engine {

// One expert chosen for a token, with the weight its output gets.
struct ExpertChoice
{
    int expert = 0;
    float weight = 0.0f;
};

// The router's choice for each of `tokens` rows of `experts` logits: softmax over the row, the
// `topK` most probable experts in order of probability (equal ones: the lower index first), each
// weighted by its probability, or by its share of the chosen ones' total when `normalize`.
// Writes tokens * topK choices.
void routeTokens(std::span<const float> logits, int tokens, int experts, int topK, bool normalize,
                 std::span<ExpertChoice> choices);

} // namespace qm::engine
