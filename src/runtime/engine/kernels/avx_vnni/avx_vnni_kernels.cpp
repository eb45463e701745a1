// Int8 products with AVX-VNNI (vpdpbusd on 256-bit registers, VEX encoded): 32 byte products
// summed into 8 lanes per instruction.
#include "runtime/engine/kernels/kernel_table.h"

#include "runtime/engine/kernels/int8_products.h"

namespace qm::engine {

namespace {

struct VexDpbusd
{
    static constexpr bool kWide = false;
    static __m256i apply(__m256i acc, __m256i u, __m256i s) { return _mm256_dpbusd_avx_epi32(acc, u, s); }
};

} // namespace

void fillAvxVnniKernels(KernelTable &table)
{
    table.name = "avx2+vnni";
    table.quantMatmulInt8 = int8::product<int8::VnniDot<VexDpbusd>>;
    table.int8GemmRowBlock = int8::kGemmBlockRows<int8::VnniDot<VexDpbusd>>;
}

} // namespace qm::engine
