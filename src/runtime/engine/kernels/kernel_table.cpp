#include "runtime/engine/kernels/kernel_table.h"

#include "runtime/engine/kernels/cpu_features.h"

namespace qm::engine {

namespace {

// Every table this machine runs, narrowest first; each starts as a copy of the one below it.
struct Tables
{
    std::vector<KernelTable> all;

    // The SIMD fillers run only on CPUs that have their instruction set: the compiler may use it
    // anywhere in those files.
    Tables()
    {
        const CpuFeatures &cpu = cpuFeatures();
        all.reserve(5);
        const auto add = [&](void (*fill)(KernelTable &)) {
            KernelTable table = all.empty() ? KernelTable{} : all.back();
            fill(table);
            all.push_back(table);
        };
        add([](KernelTable &table) {
            fillGenericKernels(table);
            fillGenericDenseGemm(table);
            fillGenericAttentionKernels(table);
            fillGenericElementwiseKernels(table);
        });
        if (cpu.avx2) {
            add([](KernelTable &table) {
                fillAvx2Kernels(table);
                fillAvx2DenseGemm(table);
                fillAvx2AttentionKernels(table);
                fillAvx2ElementwiseKernels(table);
            });
        }
        if (cpu.avxVnni)
            add(fillAvxVnniKernels);
        if (cpu.avx512)
            add(fillAvx512Kernels);
        if (cpu.avx512Vnni)
            add(fillAvx512VnniKernels);
    }
};

const Tables &tables()
{
    static const Tables tables;
    return tables;
}

} // namespace

void denseProduct(const KernelTable &kernels, const DenseMatrix &w, const float *x, int tokens, std::size_t ldx,
                  int rowBegin, int rowEnd, float *y, std::size_t ldy)
{
    const auto product = tokens >= kBlockedDenseMinTokens ? kernels.denseMatmulBlocked : kernels.denseMatmul;
    product(w, x, tokens, ldx, rowBegin, rowEnd, y, ldy);
}

const KernelTable &kernels()
{
    return tables().all.back();
}

std::vector<const KernelTable *> availableKernelTables()
{
    std::vector<const KernelTable *> result;
    for (const auto &table : tables().all)
        result.push_back(&table);
    return result;
}

} // namespace qm::engine
