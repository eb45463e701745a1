// Decode and prefill speed of 4-bit Qwen2.5-Coder-shaped models (7B and 1.5B) and of the
// Qwen3-Coder-30B-A3B mixture of experts (--shape 30b-a3b: a 17 GB folder), and of Gemma 4 31B
// (dense, --shape gemma4-31b) and 26B-A4B (experts, --shape gemma4-26b-a4b), random weights,
// judged against ceilings measured in the same run:
//   decode efficiency = weight bytes read per token x decode tokens/s / memory-read bandwidth
//   (for experts: the router and the chosen experts' bytes);
//   prefill = multiply-adds per second per thread / one thread's register-only int8 peak.
// Each model runs in its own child process so its peak memory is its own.
//
// Usage: qm_runtime_engine_bench [--threads N] [--repeat N] [--decode N] [--prefill N]
//                                [--shape 7b|1.5b|all|30b-a3b|gemma4-31b|gemma4-26b-a4b] [--layers N]
//                                [--dir FOLDER] [--keep]
//                                [--kernel-only | --products] [--precision int8|float32] [--read-ahead-ab]
//                                [--loop-profile]
// --layers keeps the shape's layers but fewer of them (a folder that fits the page cache of a
// busy machine; the efficiency does not depend on the layer count). --products times only the
// prompt step's quantized products of a dense shape, as the model runs them (prompt_products.h),
// or of an expert shape its expert stages (expert_products.h).
#include "runtime/engine/generator.h"
#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/kernels/quant_input.h"
#include "runtime/engine/model/projection.h"
#include "int8_peak.h"
#include "cached_row_rate.h"
#include "read_bandwidth.h"
#include "prompt_products.h"
#include "expert_products.h"
#include "loop_profile_report.h"
#include "../process_status.h"
#include "synthetic_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kUsage =
    "Usage: qm_runtime_engine_bench [--threads N] [--repeat N] [--decode N] [--prefill N]\n"
    "                               [--shape 7b|1.5b|all|30b-a3b|gemma4-31b|gemma4-26b-a4b] [--layers N]\n"
    "                               [--dir FOLDER] [--keep] [--kernel-only] [--precision int8|float32]\n"
    "                               [--read-ahead-ab] [--loop-profile]\n"
    "Writes a folder of random 4-bit weights of the shape (under --dir, reused when there; removed\n"
    "at the end unless --dir or --keep), then times prefill and decode and prints them beside the\n"
    "memory bandwidth and one thread's int8 peak measured in the same run. --layers keeps fewer of\n"
    "the shape's layers; --kernel-only times the products alone.\n";

using namespace qm;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options
{
    int threads = 0;
    int repeat = 3;
    int decodeTokens = 32;
    int prefillTokens = 512;
    std::string shape = "all";
    int layers = 0; // 0: the shape's own count
    fs::path dir;
    bool keep = false;
    bool kernelOnly = false; // only the bandwidth and the 4-bit product's read rate
    bool products = false;   // only the prompt step's products of the shape
    engine::ActivationPrecision precision = engine::ActivationPrecision::Int8;
    bool readAheadAb = false; // decode again with the pool's read-ahead on and off, alternating
    bool loopProfile = false; // decode again with the pool's loops timed
};

const char *precisionName(engine::ActivationPrecision precision)
{
    return precision == engine::ActivationPrecision::Int8 ? "int8" : "float32";
}

// The machine's load averages (1, 5, 15 minutes), as uptime prints them.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Multiply-adds of the quantized products per prompt token (the output head runs for the last
// token only and is left out, as is attention).
double productMultiplyAddsPerToken(const bench::ModelShape &s)
{
    if (s.gemma4)
        return bench::gemma4MultiplyAddsPerToken(s);
    const double headDim = s.headDim > 0 ? s.headDim : static_cast<double>(s.hidden) / s.heads;
    const double qkv = s.hidden * headDim * (s.heads + 2.0 * s.kvHeads);
    const double output = s.heads * headDim * s.hidden;
    // Experts: the router and each chosen expert's gate, up and down.
    const double feedForward = s.experts > 0
                                   ? static_cast<double>(s.hidden) * s.experts +
                                         3.0 * s.expertsPerToken * s.hidden * s.expertIntermediate
                                   : 3.0 * s.hidden * s.intermediate;
    return s.layers * (qkv + output + feedForward);
}

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Stats
{
    double mean = 0;
    double spread = 0; // standard deviation
};

Stats stats(const std::vector<double> &v)
{
    Stats s;
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    for (const double x : v)
        s.spread += (x - s.mean) * (x - s.mean);
    s.spread = v.size() > 1 ? std::sqrt(s.spread / static_cast<double>(v.size() - 1)) : 0.0;
    return s;
}

// The 4-bit matrix-vector product alone, in weight bytes read per second: matrices of the 7B
// feed-forward shape (4864 x 3584 rows split as the model splits them, group size 64, BF16
// scales), enough of them to stay out of the caches: at least 1 GiB and twice the last-level
// cache (the AVX-512 VNNI machine reports 508 MiB of L3; the former 139 MB of matrices, 17 MB per
// thread on 8 threads, were read partly from it). Shows how much of the decode loss is the
// kernel itself rather than the loops around it.
double quantKernelRate(engine::ThreadPool &pool, engine::ActivationPrecision precision)
{
    const int rows = 4864;
    const int cols = 3584;
    const int group = 64;
    const std::size_t codeBytes = static_cast<std::size_t>(rows) * cols / 2;
    const std::size_t groups = static_cast<std::size_t>(rows) * cols / group;
    const std::size_t lastLevelCache = static_cast<std::size_t>(std::max(0L, sysconf(_SC_LEVEL3_CACHE_SIZE)));
    const std::size_t spanBytes = std::max(std::size_t{1} << 30, 2 * lastLevelCache);
    const int matrices = static_cast<int>((spanBytes + codeBytes - 1) / codeBytes);
    std::vector<std::byte> codes(codeBytes * matrices);
    std::mt19937 random(3);
    for (std::size_t i = 0; i < codeBytes; ++i)
        codes[i] = static_cast<std::byte>(random() & 0xff);
    // The other matrices copy the first: their values do not change the speed.
    for (int m = 1; m < matrices; ++m)
        std::memcpy(codes.data() + m * codeBytes, codes.data(), codeBytes);
    const std::vector<std::uint16_t> scales(groups * matrices, 0x3c00); // BF16 0.0078125
    const std::vector<std::uint16_t> biases(groups * matrices, 0xbc00);
    std::vector<float> x(cols, 0.5f);
    std::vector<float> y(rows);
    engine::QuantInputBuffer buffer;
    const engine::KernelTable &k = engine::kernels();
    const engine::QuantInput in = precision == engine::ActivationPrecision::Int8
                                      ? buffer.prepareInt8(k, x.data(), 1, cols, cols, group)
                                      : buffer.prepare(x.data(), 1, cols, cols, group);
    const auto product = in.q8 ? k.quantMatmulInt8 : k.quantMatmul;
    const std::size_t grain = std::max(8, (rows / (pool.size() * 8) + 7) / 8 * 8);
    const int calls = matrices * 2;
    const auto start = Clock::now();
    for (int call = 0; call < calls; ++call) {
        const int m = call % matrices;
        const engine::QuantMatrix w{rows, cols, 4, group, codes.data() + m * codeBytes,
                                    reinterpret_cast<const std::byte *>(scales.data() + m * groups),
                                    reinterpret_cast<const std::byte *>(biases.data() + m * groups), engine::DType::BF16};
        pool.parallelFor(rows, grain, [&](std::size_t begin, std::size_t end) {
            product(w, in, static_cast<int>(begin), static_cast<int>(end), y.data(), rows);
        });
    }
    return static_cast<double>(calls) * static_cast<double>(codeBytes + 4 * groups) / seconds(start);
}

// Page faults of this process: major ones read from the disk (mapped weights the kernel had
// dropped from the page cache), minor ones only map a page still cached (after reclaim unmapped it).
struct PageFaults
{
    long major = 0;
    long minor = 0;
};

PageFaults pageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_majflt, usage.ru_minflt};
}

double processSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct Rate
{
    double perSecond = 0.0;    // wall clock, all threads
    double perCpuSecond = 0.0; // per second of processor time actually given to the threads
};

// The 4-bit product of a prompt step alone, in multiply-adds per second: `tokens` inputs against
// one matrix of the 7B feed-forward shape, input preparation included.
Rate prefillKernelRate(engine::ThreadPool &pool, engine::ActivationPrecision precision, int tokens)
{
    const int rows = 4864;
    const int cols = 3584;
    const int group = 64;
    const std::size_t codeBytes = static_cast<std::size_t>(rows) * cols / 2;
    const std::size_t groups = static_cast<std::size_t>(rows) * cols / group;
    std::vector<std::byte> codes(codeBytes);
    std::mt19937 random(5);
    for (auto &c : codes)
        c = static_cast<std::byte>(random() & 0xff);
    const std::vector<std::uint16_t> scales(groups, 0x3c00);
    const std::vector<std::uint16_t> biases(groups, 0xbc00);
    std::vector<float> x(static_cast<std::size_t>(tokens) * cols);
    std::normal_distribution<float> normal;
    for (auto &v : x)
        v = normal(random);
    std::vector<float> y(static_cast<std::size_t>(tokens) * rows);
    const engine::QuantMatrix w{rows, cols, 4, group, codes.data(), reinterpret_cast<const std::byte *>(scales.data()),
                                reinterpret_cast<const std::byte *>(biases.data()), engine::DType::BF16};
    const engine::KernelTable &k = engine::kernels();
    engine::QuantInputBuffer buffer;
    // As the model's products split a prompt step (Projector).
    const int unit = precision == engine::ActivationPrecision::Int8 && tokens >= engine::kInt8GemmMinTokens
                         ? k.int8GemmRowBlock
                         : 8;
    const engine::EvenRowChunks chunks(rows, unit, pool.size() * 8);
    Rate best;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        const double cpuStart = processSeconds();
        const engine::QuantInput in = precision == engine::ActivationPrecision::Int8
                                          ? buffer.prepareInt8(k, x.data(), tokens, cols, cols, group, &pool)
                                          : buffer.prepare(x.data(), tokens, cols, cols, group);
        const auto product = in.q8 ? k.quantMatmulInt8 : k.quantMatmul;
        pool.parallelFor(static_cast<std::size_t>(chunks.count()), 1, [&](std::size_t begin, std::size_t end) {
            product(w, in, chunks.first(static_cast<int>(begin)), chunks.first(static_cast<int>(end)), y.data(), rows);
        });
        const double work = static_cast<double>(rows) * cols * tokens;
        best.perSecond = std::max(best.perSecond, work / seconds(start));
        best.perCpuSecond = std::max(best.perCpuSecond, work / (processSeconds() - cpuStart));
    }
    return best;
}

void runShape(const Options &options, const bench::ModelShape &shape)
{
    const fs::path root = options.dir.empty() ? fs::temp_directory_path() / ("qm-engine-bench-" + std::to_string(getpid()))
                                              : options.dir;
    const fs::path folder = root / shape.name;
    if (!fs::exists(folder / "model.safetensors.index.json")) {
        const auto start = Clock::now();
        bench::writeSyntheticModel(folder, shape);
        std::printf("# wrote %s in %.1f s\n", folder.c_str(), seconds(start));
    }

    auto pool = std::make_shared<engine::ThreadPool>(options.threads);
    const auto loadStart = Clock::now();
    const auto model = engine::LoadedModel::load(folder, {pool, options.precision});
    const double loadSeconds = seconds(loadStart);
    const double weightBytes = static_cast<double>(model->transformer().weightBytesPerToken());

    std::mt19937 random(1);
    std::vector<std::int32_t> prompt(options.prefillTokens);
    for (auto &t : prompt)
        t = static_cast<std::int32_t>(random() % 150000);

    std::vector<double> prefillRates;
    std::vector<double> prefillCpuRates; // tokens per second of processor time, all threads together
    std::vector<double> decodeRates;
    PageFaults decodeFaults;
    for (int r = 0; r < options.repeat; ++r) {
        engine::Generator generator(model, 4096);
        const auto prefillStart = Clock::now();
        const double prefillCpuStart = processSeconds();
        generator.feed(prompt);
        prefillRates.push_back(options.prefillTokens / seconds(prefillStart));
        prefillCpuRates.push_back(options.prefillTokens / (processSeconds() - prefillCpuStart));

        engine::GenerationRequest request;
        request.sampling.temperature = 0.0f;
        int produced = 0;
        request.onToken = [&](std::int32_t) { return ++produced < options.decodeTokens; };
        const PageFaults faultsBefore = pageFaults();
        const auto decodeStart = Clock::now();
        generator.generate({}, request);
        decodeRates.push_back(produced / seconds(decodeStart));
        const PageFaults faultsAfter = pageFaults();
        decodeFaults.major += faultsAfter.major - faultsBefore.major;
        decodeFaults.minor += faultsAfter.minor - faultsBefore.minor;
    }
    if (options.readAheadAb) {
        // The same decode after the same prompt, read-ahead on and off in turn (on, off, off, on,
        // ...), so that both see the same load.
        engine::Generator generator(model, 4096);
        generator.feed(prompt);
        double sums[2] = {0.0, 0.0};
        std::string rates[2];
        for (int r = 0; r < 2 * options.repeat; ++r) {
            for (const bool on : {r % 2 == 0, r % 2 != 0}) {
                pool->setReadAheadEnabled(on);
                // The prompt's last token is fed again: a decoded step like the others.
                generator.truncate(options.prefillTokens - 1);
                engine::GenerationRequest request;
                request.sampling.temperature = 0.0f;
                int produced = 0;
                request.onToken = [&](std::int32_t) { return ++produced < options.decodeTokens; };
                const auto start = Clock::now();
                generator.generate(std::span(prompt).last(1), request);
                const double rate = produced / seconds(start);
                sums[on] += rate;
                rates[on] += (rates[on].empty() ? "" : " ") + std::to_string(rate).substr(0, 5);
            }
        }
        pool->setReadAheadEnabled(true);
        std::printf("  decode, read-ahead on   %s tok/s\n  decode, read-ahead off  %s tok/s\n"
                    "  read-ahead on / off     %8.3f   (ratio of the sums; load %s)\n",
                    rates[1].c_str(), rates[0].c_str(), sums[1] / sums[0], loadAverage().c_str());
    }
    if (options.loopProfile)
        bench::printDecodeLoopProfile(model, *pool, prompt, options.decodeTokens);
    const long peakKiB = bench::statusKiB("VmHWM:");
    const long fileKiB = bench::statusKiB("RssFile:");
    const long anonKiB = bench::statusKiB("RssAnon:");
    bench::ReadBandwidth probe = bench::readBandwidth(*pool);
    const double kernelRate = quantKernelRate(*pool, options.precision);
    // Whatever reads fastest is the ceiling, the decode product alone included.
    probe.consider("4-bit decode product", kernelRate);
    const double bandwidth = probe.bytesPerSecond;
    const bench::Int8Peak peak = bench::int8Peak();

    const Stats prefill = stats(prefillRates);
    const Stats decode = stats(decodeRates);
    const double efficiency = weightBytes * decode.mean / bandwidth;
    const double macsPerThread = prefill.mean * productMultiplyAddsPerToken(shape) / pool->size();
    // On a busy machine the threads get only part of the processor; per second of processor time
    // they actually got, the work is independent of that (waiting in the pool counts against it).
    const double macsPerCpuSecond = stats(prefillCpuRates).mean * productMultiplyAddsPerToken(shape);
    std::printf("%s  (%d threads, kernels %s, %s inputs, load %.2f s; machine load %s)\n", shape.name.c_str(),
                pool->size(), engine::kernels().name, precisionName(options.precision), loadSeconds,
                loadAverage().c_str());
    std::printf("  weights read per token  %8.1f MB\n", weightBytes / 1e6);
    std::printf("  prefill (%d tokens)    %8.1f tok/s  (sd %.1f, %d runs)\n", options.prefillTokens, prefill.mean,
                prefill.spread, options.repeat);
    // The best run: on a shared machine the others were held up by other work.
    const double bestPrefill = *std::max_element(prefillRates.begin(), prefillRates.end());
    std::printf("  prefill, best run       %8.1f tok/s  (%.2f of the int8 peak)\n", bestPrefill,
                bestPrefill * productMultiplyAddsPerToken(shape) / pool->size() / peak.multiplyAddsPerSecond);
    std::printf("  prefill multiply-adds   %8.1f G/s per thread, %.0f G/s in all\n", macsPerThread / 1e9,
                macsPerThread * pool->size() / 1e9);
    std::printf("  int8 peak, one thread   %8.1f G/s  (%s, registers only)\n", peak.multiplyAddsPerSecond / 1e9,
                peak.instructions);
    std::printf("  prefill / int8 peak     %8.2f   (per second of processor time: %.1f G/s, %.2f)\n",
                macsPerThread / peak.multiplyAddsPerSecond, macsPerCpuSecond / 1e9,
                macsPerCpuSecond / peak.multiplyAddsPerSecond);
    std::printf("  decode                  %8.2f tok/s  (sd %.2f, %d runs of %d tokens; page faults: %ld major, %ld minor)\n",
                decode.mean, decode.spread, options.repeat, options.decodeTokens, decodeFaults.major, decodeFaults.minor);
    std::printf("  peak memory (VmHWM)     %8.1f MB  (at the end: mapped weights %.1f MB, own memory %.1f MB)\n",
                peakKiB / 1024.0, fileKiB / 1024.0, anonKiB / 1024.0);
    std::printf("  read bandwidth          %8.1f GB/s  (%s; best of %s GB/s)\n", bandwidth / 1e9, probe.method.c_str(),
                probe.summary().c_str());
    std::printf("  4-bit decode product    %8.1f GB/s  (%.2f of bandwidth)\n", kernelRate / 1e9, kernelRate / bandwidth);
    std::printf("  decode efficiency       %8.2f   (weight bytes x tok/s / bandwidth)\n", efficiency);
    std::printf("{\"model\":\"%s\",\"threads\":%d,\"kernels\":\"%s\",\"precision\":\"%s\",\"load\":\"%s\","
                "\"weight_bytes_per_token\":%.0f,\"prefill_tok_s\":%.2f,\"prefill_sd\":%.2f,\"decode_tok_s\":%.3f,"
                "\"decode_sd\":%.3f,\"peak_mb\":%.1f,\"rss_file_mb\":%.1f,\"rss_anon_mb\":%.1f,"
                "\"bandwidth_gb_s\":%.2f,\"bandwidth_method\":\"%s\",\"quant_kernel_gb_s\":%.2f,"
                "\"decode_efficiency\":%.3f,\"prefill_gmac_s_per_thread\":%.2f,\"int8_peak_gmac_s\":%.2f,"
                "\"prefill_of_peak\":%.3f,\"prefill_gmac_per_cpu_s\":%.2f}\n",
                shape.name.c_str(), pool->size(), engine::kernels().name, precisionName(options.precision),
                loadAverage().c_str(), weightBytes, prefill.mean, prefill.spread, decode.mean, decode.spread,
                peakKiB / 1024.0, fileKiB / 1024.0, anonKiB / 1024.0, bandwidth / 1e9, probe.method.c_str(),
                kernelRate / 1e9, efficiency,
                macsPerThread / 1e9, peak.multiplyAddsPerSecond / 1e9, macsPerThread / peak.multiplyAddsPerSecond,
                macsPerCpuSecond / 1e9);
    std::fflush(stdout);
    if (!options.keep && options.dir.empty())
        fs::remove_all(root);
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
        if (arg == "--threads")
            options.threads = std::stoi(value());
        else if (arg == "--repeat")
            options.repeat = std::max(1, std::stoi(value()));
        else if (arg == "--decode")
            options.decodeTokens = std::max(1, std::stoi(value()));
        else if (arg == "--prefill")
            options.prefillTokens = std::max(1, std::stoi(value()));
        else if (arg == "--shape")
            options.shape = value();
        else if (arg == "--layers")
            options.layers = std::max(1, std::stoi(value()));
        else if (arg == "--dir")
            options.dir = value();
        else if (arg == "--keep")
            options.keep = true;
        else if (arg == "--kernel-only")
            options.kernelOnly = true;
        else if (arg == "--products")
            options.products = true;
        else if (arg == "--read-ahead-ab")
            options.readAheadAb = true;
        else if (arg == "--loop-profile")
            options.loopProfile = true;
        else if (arg == "--precision") {
            const std::string name = value();
            if (name != "int8" && name != "float32") {
                std::fprintf(stderr, "--precision takes int8 or float32, not %s\n", name.c_str());
                return 2;
            }
            options.precision = name == "int8" ? engine::ActivationPrecision::Int8 : engine::ActivationPrecision::Float32;
        }
        else {
            std::fprintf(stderr, "unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }

    if (options.kernelOnly) {
        engine::ThreadPool pool(options.threads);
        engine::ThreadPool one(1);
        for (int r = 0; r < options.repeat; ++r) {
            // What one core reads from memory, through a plain loop and through the decode product:
            // the gap is what the product's prefetch and arithmetic leave.
            const bench::ReadBandwidth oneProbe = bench::readBandwidth(one);
            const double oneBandwidth = oneProbe.bytesPerSecond;
            const double oneKernel = quantKernelRate(one, options.precision);
            std::printf("one thread from memory: bandwidth %.1f GB/s, 4-bit product %.1f GB/s (%.3f); probe: %s\n",
                        oneBandwidth / 1e9, oneKernel / 1e9, oneKernel / oneBandwidth, oneProbe.summary().c_str());
            const bench::ReadBandwidth probe = bench::readBandwidth(pool);
            const double bandwidth = probe.bytesPerSecond;
            const double kernelRate = quantKernelRate(pool, options.precision);
            const Rate prefill = prefillKernelRate(pool, options.precision, options.prefillTokens);
            const bench::Int8Peak peak = bench::int8Peak();
            const double perThread = prefill.perSecond / pool.size();
            std::printf("one thread, weights in L2: 4-bit product %.1f GB/s (rows of 1536 columns: %.1f), 8-bit %.1f "
                        "GB/s per CPU second\n",
                        bench::cachedRowRate(4, 3584, options.precision) / 1e9,
                        bench::cachedRowRate(4, 1536, options.precision) / 1e9,
                        bench::cachedRowRate(8, 3584, options.precision) / 1e9);
            std::printf("%d threads, %s inputs: bandwidth %.1f GB/s, 4-bit product %.1f GB/s (%.3f); "
                        "%d-token product %.1f G multiply-adds/s per thread (%.2f of the int8 peak %.1f G/s; "
                        "per CPU second %.1f G, %.2f); load %s\n",
                        pool.size(), precisionName(options.precision), bandwidth / 1e9, kernelRate / 1e9,
                        kernelRate / bandwidth, options.prefillTokens, perThread / 1e9,
                        perThread / peak.multiplyAddsPerSecond, peak.multiplyAddsPerSecond / 1e9,
                        prefill.perCpuSecond / 1e9, prefill.perCpuSecond / peak.multiplyAddsPerSecond,
                        loadAverage().c_str());
            std::printf("%d threads, read probe: %s GB/s\n", pool.size(), probe.summary().c_str());
        }
        return 0;
    }

    std::vector<bench::ModelShape> shapes;
    if (options.shape == "all" || options.shape == "1.5b")
        shapes.push_back(bench::qwen25Coder15B());
    if (options.shape == "all" || options.shape == "7b")
        shapes.push_back(bench::qwen25Coder7B());
    if (options.shape == "30b-a3b")
        shapes.push_back(bench::qwen3Coder30BA3B());
    if (options.shape == "gemma4-31b")
        shapes.push_back(bench::gemma4Dense31B());
    if (options.shape == "gemma4-26b-a4b")
        shapes.push_back(bench::gemma4Moe26BA4B());
    if (shapes.empty()) {
        std::fprintf(stderr, "unknown shape %s (7b, 1.5b, all, 30b-a3b, gemma4-31b, gemma4-26b-a4b)\n",
                     options.shape.c_str());
        return 2;
    }

    int status = 0;
    for (auto &shape : shapes) {
        if (options.layers > 0 && options.layers != shape.layers) {
            shape.layers = options.layers;
            shape.maxWindowLayers = std::min(shape.maxWindowLayers, options.layers);
            shape.name += "-" + std::to_string(options.layers) + "-layers";
        }
        std::fflush(stdout);
        if (options.products) {
            const fs::path root = options.dir.empty()
                                      ? fs::temp_directory_path() / ("qm-engine-bench-" + std::to_string(getpid()))
                                      : options.dir;
            try {
                if (shape.experts > 0)
                    bench::runExpertProducts(
                        {root / shape.name, shape, options.threads, options.prefillTokens, options.repeat});
                else
                    bench::runPromptProducts({root / shape.name, shape, options.threads, options.prefillTokens,
                                              options.repeat, options.precision});
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s: %s\n", shape.name.c_str(), e.what());
                status = 1;
            }
            if (!options.keep && options.dir.empty())
                fs::remove_all(root);
            continue;
        }
        const pid_t child = fork();
        if (child == 0) {
            try {
                runShape(options, shape);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s: %s\n", shape.name.c_str(), e.what());
                _exit(1);
            }
            _exit(0);
        }
        int childStatus = 0;
        waitpid(child, &childStatus, 0);
        if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0)
            status = 1;
    }
    return status;
}
