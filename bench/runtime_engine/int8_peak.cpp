#include "int8_peak.h"

#include "bench_support.h"

#include "runtime/engine/kernels/cpu_features.h"

#include <algorithm>

namespace qm::bench {

Int8Peak int8Peak()
{
    const auto &cpu = engine::cpuFeatures();
    Int8Peak peak;
    std::int64_t (*run)(std::int64_t, std::int32_t &) = nullptr;
    if (cpu.avx512Vnni) {
        peak.instructions = "avx512-vnni vpdpbusd (512-bit)";
        run = int8PeakAvx512Vnni;
    } else if (cpu.avxVnni) {
        peak.instructions = "avx-vnni vpdpbusd";
        run = int8PeakAvxVnni;
    } else if (cpu.avx2) {
        peak.instructions = "avx2 vpmaddubsw/vpmaddwd";
        run = int8PeakAvx2;
    } else {
        return peak;
    }
    // Best of a few runs of about 50 ms each, timed in this thread's CPU time: a busy machine takes
    // the processor away now and then, which is not what this ceiling is about.
    std::int32_t sink = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const double start = threadSeconds();
        const std::int64_t work = run(2'000'000, sink);
        peak.multiplyAddsPerSecond = std::max(peak.multiplyAddsPerSecond,
                                              static_cast<double>(work) / (threadSeconds() - start));
    }
    if (sink == 42)
        peak.instructions = "unreachable";
    return peak;
}

} // namespace qm::bench
