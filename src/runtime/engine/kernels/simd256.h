#pragma once

// 256-bit helpers of the SIMD kernel files that have AVX2 (avx2/ and the int8 products).
// Internal linkage, like simd_common.h: each file compiles its own copy.

#include "runtime/engine/kernels/simd_common.h"

namespace qm::engine {
namespace {

// 8 consecutive F32, F16 or BF16 values as floats.
template<DType D>
inline __m256 load8(const std::byte *p)
{
    if constexpr (D == DType::F32) {
        return _mm256_loadu_ps(reinterpret_cast<const float *>(p));
    } else {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if constexpr (D == DType::BF16)
            return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
        else
            return _mm256_cvtph_ps(h);
    }
}

inline float reduceAdd(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

} // namespace
} // namespace qm::engine
