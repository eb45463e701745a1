#include "runtime/engine/kernels/kernel_table.h"

#include "runtime/engine/kernels/cpu_features.h"

namespace qm::engine {

namespace {

struct Tables
{
    KernelTable generic;
    KernelTable avx2;
    KernelTable avx512;

    // The SIMD fillers run only on CPUs that have their instruction set: the compiler may use it
    // anywhere in those files.
    Tables()
    {
        fillGenericKernels(generic);
        avx2 = generic;
        if (cpuFeatures().avx2)
            fillAvx2Kernels(avx2);
        avx512 = avx2;
        if (cpuFeatures().avx512)
            fillAvx512Kernels(avx512);
    }
};

const Tables &tables()
{
    static const Tables all;
    return all;
}

} // namespace

const KernelTable &kernels()
{
    static const KernelTable &chosen = [] () -> const KernelTable & {
        const auto &features = cpuFeatures();
        if (features.avx512)
            return tables().avx512;
        if (features.avx2)
            return tables().avx2;
        return tables().generic;
    }();
    return chosen;
}

std::vector<const KernelTable *> availableKernelTables()
{
    std::vector<const KernelTable *> result{&tables().generic};
    if (cpuFeatures().avx2)
        result.push_back(&tables().avx2);
    if (cpuFeatures().avx512)
        result.push_back(&tables().avx512);
    return result;
}

} // namespace qm::engine
