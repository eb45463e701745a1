#pragma once

#include "runtime/engine/thread_pool.h"

#include <cstddef>

namespace qm::engine {

// Token rows per chunk of a prompt step's per-row work (norms, rotations, residual adds).
inline constexpr std::size_t kTokenRowGrain = 8;

// Calls fn(t) for every token row t in [0, tokens): a prompt step's rows are shared out over the
// pool, a single token runs inline.
template<class Fn>
void forTokenRows(ThreadPool &pool, int tokens, Fn &&fn)
{
    pool.parallelFor(static_cast<std::size_t>(tokens), kTokenRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t)
            fn(t);
    });
}

} // namespace qm::engine
