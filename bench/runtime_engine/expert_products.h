#pragma once

#include "synthetic_model.h"

#include <filesystem>

namespace qm::bench {

// The expert products of a prompt step alone (30b-a3b and gemma4-26b-a4b shapes), run as the model
// runs them (MoeBlock's stages: grouping, gate/up with the activation, down, the weighted sum),
// layer after layer over the layers of a synthetic folder (written there when absent), with
// choices routed from skewed random logits so that slots hold from one to a few hundred tokens.
// Prints the slots' sizes, then per stage the best of `repeat` runs in multiply-adds per second
// per thread against one thread's int8 peak, and one expert's gate and down products on one
// thread for a range of token counts (the experts in turn, as a step reads them).
struct ExpertProductOptions
{
    std::filesystem::path folder;
    ModelShape shape;
    int threads = 0;
    int tokens = 512;
    int repeat = 3;
};

void runExpertProducts(const ExpertProductOptions &options);

} // namespace qm::bench
