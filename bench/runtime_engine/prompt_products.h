#pragma once

#include "runtime/engine/kernels/kernel_types.h"
#include "synthetic_model.h"

#include <filesystem>

namespace qm::bench {

// The quantized products of a prompt step alone, run as the model runs them (q/k/v and gate/up
// each one loop through the engine's Projector, o and down one each), layer after layer over the
// layers of a synthetic folder (written there when absent). Prints, per product and for all of
// them, multiply-adds per second per thread beside the int8 peak of one thread alone and of
// every thread at once, measured in the same run.
struct PromptProductOptions
{
    std::filesystem::path folder;
    ModelShape shape;
    int threads = 0;
    int tokens = 512;
    int repeat = 3;
    engine::ActivationPrecision precision = engine::ActivationPrecision::Int8;
};

void runPromptProducts(const PromptProductOptions &options);

} // namespace qm::bench
