#include "runtime/engine/kernels/cpu_features.h"

namespace qm::engine {

namespace {

CpuFeatures detect()
{
    CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    features.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("f16c");
    features.avx512 = features.avx2 && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512dq");
    features.avxVnni = features.avx2 && __builtin_cpu_supports("avxvnni");
    features.avx512Vnni = features.avx512 && __builtin_cpu_supports("avx512vnni");
#endif
    return features;
}

} // namespace

const CpuFeatures &cpuFeatures()
{
    static const CpuFeatures features = detect();
    return features;
}

} // namespace qm::engine
