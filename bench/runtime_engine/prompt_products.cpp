/*
 * Times the weight-matrix products of a dense model's prompt pass and prints their speed beside
 * the int8 peak of the machine. The weights come from a model folder, filled with a synthetic
 * model when it has no index, and are loaded for all layers before any timing. Each repeat walks
 * the layers and runs four groups of products on one thread pool, adding wall time, CPU time and
 * multiply-adds per group. The groups do not feed each other: their inputs are fixed random rows,
 * and their outputs are overwritten layer by layer. The peaks are measured after the runs, and the
 * table takes each group's fastest repeat.
 */
#include "prompt_products.h"

#include "int8_peak.h"
#include "runtime/engine/model/projection.h"
#include "runtime/engine/model/weight_matrix.h"
#include "runtime/engine/tensor_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace qm::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Joins the first three fields of /proc/loadavg. If the file cannot be read the fields stay empty
// and only the two separating spaces come back.
std::string machineLoad()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// CPU time summed over all threads of the process, so 8 busy threads add about 8 seconds per
// second of wall time. Only differences between two calls are used.
double processSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct LayerWeights
{
    engine::WeightMatrix q, k, v, o, gate, up, down;
};

// The values index kProductNames, the timings of a repeat and the list of runs, so the names must
// keep this order and ProductCount must stay last.
enum Product { Qkv, Output, GateUp, Down, ProductCount };
constexpr std::array<const char *, ProductCount> kProductNames = {"q/k/v", "o", "gate/up", "down"};

// Sums for one product group over all layers of a repeat; the same type later holds the sum over
// the groups.
struct Timing
{
    double seconds = 0.0;
    double cpuSeconds = 0.0;
    double multiplyAdds = 0.0;
};

// The int8 peak of every pool thread running it at the same time (clocks drop when all cores
// are busy): the mean over the threads.
double int8PeakAllThreads(engine::ThreadPool &pool)
{
    std::vector<double> rates(static_cast<std::size_t>(pool.size()));
    // One item per pool thread. Each index writes only its own slot, so the results need no lock.
    pool.parallelFor(rates.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            rates[i] = int8Peak().multiplyAddsPerSecond;
    });
    double sum = 0.0;
    for (const double r : rates)
        sum += r;
    return sum / static_cast<double>(rates.size());
}

} // namespace

void runPromptProducts(const PromptProductOptions &options)
{
    const ModelShape &s = options.shape;
    // Refuses mixture-of-experts and gemma4 shapes before anything is written or loaded, as the
    // seven matrices per layer below describe only the dense layout.
    if (s.experts > 0 || s.gemma4)
        throw std::runtime_error("--products measures the dense qwen2 shapes (7b, 1.5b)");
    // A folder that already has an index is loaded as it stands, so its tensors have to fit the
    // given shape.
    if (!std::filesystem::exists(options.folder / "model.safetensors.index.json"))
        writeSyntheticModel(options.folder, s);
    const engine::TensorStore store(options.folder);
    const int headDim = s.hidden / s.heads;
    const engine::QuantizationSettings quant{4, 64};
    std::vector<LayerWeights> layers;
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        // Rows are the output width and columns the input width, which is why o_proj and down_proj
        // swap the two.
        const auto load = [&](const std::string &name, int rows, int cols) {
            return engine::WeightMatrix::load(store, p + name, rows, cols, quant);
        };
        // The order must follow the members of LayerWeights: they all have one type, so a swapped
        // pair would still compile.
        layers.push_back({load(".self_attn.q_proj", s.heads * headDim, s.hidden),
                          load(".self_attn.k_proj", s.kvHeads * headDim, s.hidden),
                          load(".self_attn.v_proj", s.kvHeads * headDim, s.hidden),
                          load(".self_attn.o_proj", s.hidden, s.heads * headDim),
                          load(".mlp.gate_proj", s.intermediate, s.hidden), load(".mlp.up_proj", s.intermediate, s.hidden),
                          load(".mlp.down_proj", s.hidden, s.intermediate)});
    }

    const int tokens = options.tokens;
    const int qDim = s.heads * headDim;
    const int kvDim = s.kvHeads * headDim;
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    // One row per token. The calls share the generator, so the three inputs differ from each
    // other, while the fixed seed repeats them in the next execution.
    const auto randomRows = [&](int width) {
        std::vector<float> x(static_cast<std::size_t>(tokens) * width);
        for (auto &v : x)
            v = normal(random);
        return x;
    };
    const std::vector<float> normed = randomRows(s.hidden);
    const std::vector<float> mixed = randomRows(qDim);
    const std::vector<float> activated = randomRows(s.intermediate);
    // Sized for one layer and reused by all. delta serves both the o and the down product, since
    // each yields rows of the hidden width.
    std::vector<float> q(static_cast<std::size_t>(tokens) * qDim), keys(static_cast<std::size_t>(tokens) * kvDim),
        values(keys.size()), delta(static_cast<std::size_t>(tokens) * s.hidden),
        gate(static_cast<std::size_t>(tokens) * s.intermediate), up(gate.size());

    auto pool = std::make_shared<engine::ThreadPool>(options.threads);
    const engine::KernelTable &k = engine::kernels();
    engine::Projector projector;
    projector.setPrecision(options.precision);
    // Page the weights in once, so that the first run does not time the disk.
    for (const auto &layer : layers)
        projector.run(*pool, k, normed.data(), 1, s.hidden,
                      std::array{engine::Projection{&layer.gate, nullptr, gate.data(), 1}});

    // Indexed by product, then by repeat. The best run is picked from each list, so options.repeat
    // has to be 1 or more.
    std::array<std::vector<Timing>, ProductCount> runs;
    for (int r = 0; r < options.repeat; ++r) {
        std::array<Timing, ProductCount> t{};
        // macs is the count for one token and is scaled by the token count here. Adding instead of
        // assigning lets the layers of a repeat sum up.
        const auto timed = [&](Product product, double macs, auto &&body) {
            const auto start = Clock::now();
            const double cpuStart = processSeconds();
            body();
            t[product].seconds += std::chrono::duration<double>(Clock::now() - start).count();
            t[product].cpuSeconds += processSeconds() - cpuStart;
            t[product].multiplyAdds += macs * tokens;
        };
        for (const auto &layer : layers) {
            const std::size_t hidden = static_cast<std::size_t>(s.hidden);
            const std::size_t width = static_cast<std::size_t>(s.intermediate);
            // The three products read the same input rows, so one call takes them together. With a
            // hidden width of 1536, qDim 1536 and kvDim 256, a token costs 1536 * 2048 = 3145728
            // multiply-adds.
            timed(Qkv, static_cast<double>(s.hidden) * (qDim + 2.0 * kvDim), [&] {
                const engine::Projection qkv[] = {{&layer.q, nullptr, q.data(), static_cast<std::size_t>(qDim)},
                                                  {&layer.k, nullptr, keys.data(), static_cast<std::size_t>(kvDim)},
                                                  {&layer.v, nullptr, values.data(), static_cast<std::size_t>(kvDim)}};
                projector.run(*pool, k, normed.data(), tokens, hidden, qkv);
            });
            timed(Output, static_cast<double>(qDim) * s.hidden, [&] {
                const engine::Projection o[] = {{&layer.o, nullptr, delta.data(), hidden}};
                projector.run(*pool, k, mixed.data(), tokens, static_cast<std::size_t>(qDim), o);
            });
            timed(GateUp, 2.0 * s.hidden * s.intermediate, [&] {
                const engine::Projection gateUp[] = {{&layer.gate, nullptr, gate.data(), width},
                                                     {&layer.up, nullptr, up.data(), width}};
                // The callback is empty, so the time holds the two products without an activation
                // step.
                projector.runRowAligned(*pool, k, normed.data(), tokens, hidden, gateUp, [](int, int) {});
            });
            timed(Down, static_cast<double>(s.intermediate) * s.hidden, [&] {
                const engine::Projection down[] = {{&layer.down, nullptr, delta.data(), hidden}};
                projector.run(*pool, k, activated.data(), tokens, width, down);
            });
        }
        for (int p = 0; p < ProductCount; ++p)
            runs[p].push_back(t[p]);
    }

    const double peakOne = int8Peak().multiplyAddsPerSecond;
    const double peakAll = int8PeakAllThreads(*pool);
    const int threads = pool->size();
    std::printf("%s products, %d tokens, %d threads, %s inputs (machine load %s)\n", s.name.c_str(), tokens, threads,
                options.precision == engine::ActivationPrecision::Int8 ? "int8" : "float32", machineLoad().c_str());
    // The last figure is the share of the lone-thread peak that remains under full load: 80 G/s
    // against 100 G/s prints 0.80.
    std::printf("  int8 peak per thread: %.1f G/s alone, %.1f G/s with all %d threads busy (%.2f)\n", peakOne / 1e9,
                peakAll / 1e9, threads, peakAll / peakOne);
    std::printf("  %-8s %8s %24s %24s\n", "product", "ms/run", "G/s per thread (of peaks)",
                "per CPU second (of peaks)");
    Timing total;
    for (int p = 0; p < ProductCount; ++p) {
        // The best run: the others were held up by the machine's other work.
        const Timing best = *std::min_element(runs[p].begin(), runs[p].end(),
                                              [](const Timing &a, const Timing &b) { return a.seconds < b.seconds; });
        // Each group brings its own best repeat, so the closing "all" row may combine different
        // repeats.
        total.seconds += best.seconds;
        total.cpuSeconds += best.cpuSeconds;
        total.multiplyAdds += best.multiplyAdds;
        // Wall time charges waiting threads, CPU time does not. For 800 G multiply-adds in 2 s on
        // 8 threads using 10 CPU seconds, the two rates are 50 and 80 G/s.
        const double perThread = best.multiplyAdds / best.seconds / threads;
        const double perCpu = best.multiplyAdds / best.cpuSeconds;
        std::printf("  %-8s %8.1f %12.1f (%.2f, %.2f) %12.1f (%.2f, %.2f)\n", kProductNames[p],
                    best.seconds * 1e3, perThread / 1e9, perThread / peakOne, perThread / peakAll, perCpu / 1e9,
                    perCpu / peakOne, perCpu / peakAll);
    }
    // Divides the summed work by the summed time, so slow groups weigh by how long they take,
    // unlike a mean of the rates above.
    const double perThread = total.multiplyAdds / total.seconds / threads;
    const double perCpu = total.multiplyAdds / total.cpuSeconds;
    std::printf("  %-8s %8.1f %12.1f (%.2f, %.2f) %12.1f (%.2f, %.2f)\n", "all", total.seconds * 1e3,
                perThread / 1e9, perThread / peakOne, perThread / peakAll, perCpu / 1e9, perCpu / peakOne,
                perCpu / peakAll);
    std::printf("  (peak columns: of one thread's peak alone, of the peak with all threads busy)\n");
    std::fflush(stdout);
}

} // namespace qm::bench
