/*
 * Finds a row's largest logit without locks: each offer() reduces its range to one candidate,
 * packs it into a 64-bit integer that ranks by logit first and lower index second, and raises the
 * shared maximum by compare-and-swap. index() unpacks the winner once the scans are done.
 */
#include "runtime/engine/model/top_logit.h"

#include <bit>
#include <cmath>

namespace qm::engine {

namespace {

// Maps a float to an unsigned key of the same order (-0 and +0 equal).
std::uint32_t orderKey(float value)
{
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value == 0.0f ? 0.0f : value);
    // Negative values are inverted, since a larger magnitude means a smaller number; the others
    // get the top bit. So -1.0f (0xBF800000) becomes 0x407FFFFF, below 1.0f's 0xBF800000.
    return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

} // namespace

void TopLogit::offer(const float *logits, int begin, int end)
{
    if (begin >= end)
        return;
    int best = begin;
    bool nan = false;
    for (int i = begin; i < end; ++i) {
        nan |= std::isnan(logits[i]);
        if (logits[i] > logits[best])
            best = i;
    }
    if (nan || std::isnan(logits[best])) {
        m_sawNaN.store(true, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t candidate = static_cast<std::uint64_t>(orderKey(logits[best])) << 32 |
                                    static_cast<std::uint32_t>(~static_cast<std::uint32_t>(best));
    std::uint64_t current = m_best.load(std::memory_order_relaxed);
    while (candidate > current && !m_best.compare_exchange_weak(current, candidate, std::memory_order_relaxed)) {
    }
}

std::int32_t TopLogit::index() const
{
    const std::uint64_t best = m_best.load(std::memory_order_relaxed);
    if (best == 0 || m_sawNaN.load(std::memory_order_relaxed))
        return -1;
    return static_cast<std::int32_t>(~static_cast<std::uint32_t>(best));
}

} // namespace qm::engine
