// Int8 products with AVX-512 VNNI (vpdpbusd, EVEX encoded, here on 256-bit registers through
// AVX-512 VL): 32 byte products summed into 8 lanes per instruction, 8-bit codes used as they are.
#include "runtime/engine/kernels/kernel_table.h"

#include "runtime/engine/kernels/int8_products.h"

namespace qm::engine {

namespace {

struct Avx512VnniDot
{
    static constexpr int kTokenBlock = 4;
    static constexpr bool kSignedCodes8 = false;

    static __m256i dotNibbles(__m256i lo, __m256i a, __m256i hi, __m256i b)
    {
        return _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(_mm256_setzero_si256(), lo, a), hi, b);
    }

    static __m256i dotCodes8(__m256i codes, __m256i a)
    {
        return _mm256_dpbusd_epi32(_mm256_setzero_si256(), codes, a);
    }
};

} // namespace

void fillAvx512VnniKernels(KernelTable &table)
{
    table.name = "avx512+vnni";
    table.quantMatmulInt8 = int8::product<Avx512VnniDot>;
}

} // namespace qm::engine
