#pragma once

// Shared pieces of the SIMD kernel files (avx2/, avx512/), included only by them. Everything
// here has internal linkage, so each file gets its own copy compiled with its own instruction
// set, and the linker can never hand a wide-instruction copy to baseline code.

#include "runtime/engine/kernels/kernel_types.h"

#include <cstring>
#include <immintrin.h>
#include <type_traits>

namespace qm::engine {
namespace {

inline std::size_t rowBytes(const QuantMatrix &w)
{
    return static_cast<std::size_t>(w.cols) * w.bits / 8;
}

inline int groupCount(const QuantMatrix &w)
{
    return w.cols / w.groupSize;
}

// Element i of an F32, F16 or BF16 array (F16 through F16C).
template<DType S>
inline float scalarAt(const std::byte *base, std::size_t i)
{
    if constexpr (S == DType::F32) {
        float v;
        std::memcpy(&v, base + 4 * i, 4);
        return v;
    } else {
        std::uint16_t h;
        std::memcpy(&h, base + 2 * i, 2);
        if constexpr (S == DType::BF16) {
            const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
            float v;
            std::memcpy(&v, &bits, 4);
            return v;
        } else {
            return _cvtsh_ss(h);
        }
    }
}

// Calls f with std::integral_constant<DType, type> for F32, F16 or BF16 (anything else as BF16).
template<class F>
inline void withFloatType(DType type, F &&f)
{
    switch (type) {
    case DType::F32: f(std::integral_constant<DType, DType::F32>{}); break;
    case DType::F16: f(std::integral_constant<DType, DType::F16>{}); break;
    default: f(std::integral_constant<DType, DType::BF16>{}); break;
    }
}

template<int T, class Row>
inline void tailBlock(int count, int t0, int rowBegin, int rowEnd, Row &row)
{
    if constexpr (T > 0) {
        if (count == T) {
            for (int r = rowBegin; r < rowEnd; ++r)
                row(std::integral_constant<int, T>{}, t0, r);
            return;
        }
        tailBlock<T - 1>(count, t0, rowBegin, rowEnd, row);
    }
}

// Calls row(integral_constant<int, T>, firstInput, weightRow) so that every weight row in
// [rowBegin, rowEnd) meets every input row, Block input rows at a time, then the remainder as one
// smaller block.
template<int Block, class Row>
inline void forInputBlocks(int inputs, int rowBegin, int rowEnd, Row &&row)
{
    int t = 0;
    for (; t + Block <= inputs; t += Block) {
        for (int r = rowBegin; r < rowEnd; ++r)
            row(std::integral_constant<int, Block>{}, t, r);
    }
    tailBlock<Block - 1>(inputs - t, t, rowBegin, rowEnd, row);
}

} // namespace
} // namespace qm::engine
