#include "cached_row_rate.h"

#include "bench_support.h"

#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/kernels/quant_input.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace qm::bench {

double cachedRowRate(int bits, int cols, engine::ActivationPrecision precision)
{
    const int group = 64;
    const int rows = 4 * 128 * 3584 / (bits * cols);
    const std::size_t codeBytes = static_cast<std::size_t>(rows) * cols * bits / 8;
    const std::size_t groups = static_cast<std::size_t>(rows) * cols / group;
    std::vector<std::byte> codes(codeBytes);
    std::mt19937 random(7);
    for (auto &c : codes)
        c = static_cast<std::byte>(random() & 0xff);
    const std::vector<std::uint16_t> scales(groups, 0x3c00); // BF16 0.0078125
    const std::vector<std::uint16_t> biases(groups, 0xbc00);
    std::normal_distribution<float> normal;
    std::vector<float> x(cols);
    for (auto &v : x)
        v = normal(random);
    std::vector<float> y(rows);
    const engine::QuantMatrix w{rows, cols, bits, group, codes.data(), reinterpret_cast<const std::byte *>(scales.data()),
                                reinterpret_cast<const std::byte *>(biases.data()), engine::DType::BF16};
    const engine::KernelTable &k = engine::kernels();
    engine::QuantInputBuffer buffer;
    const engine::QuantInput in = precision == engine::ActivationPrecision::Int8
                                      ? buffer.prepareInt8(k, x.data(), 1, cols, cols, group)
                                      : buffer.prepare(x.data(), 1, cols, cols, group);
    const auto product = in.q8 ? k.quantMatmulInt8 : k.quantMatmul;
    product(w, in, 0, rows, y.data(), rows); // into the caches
    double best = 0.0;
    for (int run = 0; run < 5; ++run) {
        const int calls = 400;
        const double start = threadSeconds();
        for (int call = 0; call < calls; ++call)
            product(w, in, 0, rows, y.data(), rows);
        best = std::max(best, static_cast<double>(calls) * static_cast<double>(codeBytes + 4 * groups) /
                                  (threadSeconds() - start));
    }
    return best;
}

} // namespace qm::bench
