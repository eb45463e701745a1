#pragma once

#include <cstdint>
#include <cstring>

namespace qm::engine {

// Floats [0, count) of `row` read into the caches with one load per cache line, folded into
// `seen` (pass it to keepReads() so that the loads stay). Loads in a plain loop keep many lines
// in flight at once; the attention kernels read a few lines ahead of their arithmetic and wait
// on each in turn, and a prefetch instruction per line brought far fewer of them in.
inline void readInRow(const float *row, int count, std::uint32_t &seen)
{
    if (count <= 0)
        return;
    constexpr int kLineFloats = 16;
    for (int c = 0; c < count; c += kLineFloats) {
        std::uint32_t bits;
        std::memcpy(&bits, row + c, sizeof bits);
        seen ^= bits;
    }
    std::uint32_t last; // the line holding the end, when the row does not start on a line
    std::memcpy(&last, row + count - 1, sizeof last);
    seen ^= last;
}

inline void keepReads(std::uint32_t seen)
{
    asm volatile("" : : "r"(seen));
}

} // namespace qm::engine
