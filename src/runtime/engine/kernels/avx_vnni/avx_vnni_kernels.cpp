// Int8 products with AVX-VNNI (vpdpbusd on 256-bit registers, VEX encoded): 32 byte products
// summed into 8 lanes per instruction, no 16-bit intermediate, so 8-bit codes need no shift.
#include "runtime/engine/kernels/kernel_table.h"

#include "runtime/engine/kernels/int8_products.h"

namespace qm::engine {

namespace {

struct AvxVnniDot
{
    static constexpr int kTokenBlock = 4;
    static constexpr bool kSignedCodes8 = false;

    static __m256i dotNibbles(__m256i lo, __m256i a, __m256i hi, __m256i b)
    {
        return _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), lo, a), hi, b);
    }

    static __m256i dotCodes8(__m256i codes, __m256i a)
    {
        return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), codes, a);
    }
};

} // namespace

void fillAvxVnniKernels(KernelTable &table)
{
    table.name = "avx2+vnni";
    table.quantMatmulInt8 = int8::product<AvxVnniDot>;
}

} // namespace qm::engine
