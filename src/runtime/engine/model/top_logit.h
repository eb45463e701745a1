#pragma once

#include <atomic>
#include <cstdint>

namespace qm::engine {

// The largest logit's index (the lowest one on ties, as a greedy pick takes it), gathered from
// ranges of a logits row that several threads scan in any order while the row is still in their
// caches.
class TopLogit
{
public:
    // Scans logits[begin, end). Safe to call from several threads at once.
    void offer(const float *logits, int begin, int end);
    // The index, or -1 when nothing was offered or a logit was NaN (the caller then falls back
    // to scanning the whole row).
    std::int32_t index() const;

private:
    std::atomic<std::uint64_t> m_best{0}; // order key << 32 | (~index); 0 = nothing offered
    std::atomic<bool> m_sawNaN{false};
};

} // namespace qm::engine
