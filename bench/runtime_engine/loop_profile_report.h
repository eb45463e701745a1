#pragma once

#include "runtime/engine/generator.h"
#include "runtime/engine/thread_pool.h"

#include <cstdint>
#include <span>

namespace qm::bench {

// Decodes `tokens` tokens after `prompt` with the pool's loops timed (LoopProfile) and prints,
// per kind of loop of a decoded token (the loop's place in the token), the mean wall time, the
// slowest and fastest thread's busy time, the workers' wake-up and the gap before the loop,
// then what a token's loops add up to and the output head's share.
void printDecodeLoopProfile(const std::shared_ptr<const engine::LoadedModel> &model, engine::ThreadPool &pool,
                            std::span<const std::int32_t> prompt, int tokens);

} // namespace qm::bench
