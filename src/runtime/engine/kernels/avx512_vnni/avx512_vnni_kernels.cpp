// Int8 products with AVX-512 VNNI (vpdpbusd, EVEX encoded, here on 256-bit registers through
// AVX-512 VL): 32 byte products summed into 8 lanes per instruction.
#include "runtime/engine/kernels/kernel_table.h"

#include "runtime/engine/kernels/int8_products.h"

namespace qm::engine {

namespace {

struct EvexDpbusd
{
    static constexpr bool kWide = true;
    static __m256i apply(__m256i acc, __m256i u, __m256i s) { return _mm256_dpbusd_epi32(acc, u, s); }
};

} // namespace

void fillAvx512VnniKernels(KernelTable &table)
{
    table.name = "avx512+vnni";
    table.quantMatmulInt8 = int8::product<int8::VnniDot<EvexDpbusd>>;
    table.int8GemmRowBlock = int8::kGemmBlockRows<int8::VnniDot<EvexDpbusd>>;
}

} // namespace qm::engine
