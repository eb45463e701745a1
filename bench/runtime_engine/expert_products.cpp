#include "expert_products.h"

#include "bench_support.h"
#include "int8_peak.h"
#include "runtime/engine/json_file.h"
#include "runtime/engine/kernels/quant_input.h"
#include "runtime/engine/loop_profile.h"
#include "runtime/engine/model/expert_routing.h"
#include "runtime/engine/model/kv_cache.h"
#include "runtime/engine/model/moe_block.h"
#include "runtime/engine/model_config.h"
#include "runtime/engine/tensor_store.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::bench {

namespace {

enum Stage { Group, GateUp, Down, Combine, StageCount };
constexpr std::array<const char *, StageCount> kStageNames = {"group", "gate/up", "down", "combine"};

// Each token's choices, routed from logits that favour some experts: a per-layer popularity
// plus per-token noise, so that slot sizes spread as a trained router's do.
std::vector<engine::ExpertChoice> skewedChoices(const ModelShape &s, int tokens, std::mt19937 &random)
{
    std::normal_distribution<float> normal;
    std::vector<float> popularity(s.experts);
    for (auto &p : popularity)
        p = 0.5f * normal(random);
    std::vector<float> logits(static_cast<std::size_t>(tokens) * s.experts);
    for (int t = 0; t < tokens; ++t) {
        for (int e = 0; e < s.experts; ++e)
            logits[static_cast<std::size_t>(t) * s.experts + e] = popularity[e] + normal(random);
    }
    std::vector<engine::ExpertChoice> choices(static_cast<std::size_t>(tokens) * s.expertsPerToken);
    engine::routeTokens(logits, tokens, s.experts, s.expertsPerToken, true, choices);
    return choices;
}

void printSlotSizes(const std::vector<engine::ExpertChoice> &choices, const ModelShape &s)
{
    std::vector<int> counts(s.experts, 0);
    for (const auto &c : choices)
        ++counts[c.expert];
    std::vector<int> sizes;
    int smallRows = 0;
    for (const int n : counts) {
        if (n > 0)
            sizes.push_back(n);
        if (n > 0 && n < engine::kInt8GemmMinTokens)
            smallRows += n;
    }
    std::sort(sizes.begin(), sizes.end());
    std::printf("  slots (first layer): %zu, tokens per slot %d / %d / %d (min / median / max), "
                "rows in slots under %d tokens %.2f\n",
                sizes.size(), sizes.front(), sizes[sizes.size() / 2], sizes.back(), engine::kInt8GemmMinTokens,
                static_cast<double>(smallRows) / static_cast<double>(choices.size()));
}

// One expert's product on this thread for `tokens` input rows, the experts in turn so that the
// weights come from memory as in a step; multiply-adds per second, best of `repeat` passes.
double expertProductRate(const std::vector<engine::WeightMatrix> &experts, int tokens, int repeat)
{
    const engine::WeightMatrix &first = experts.front();
    std::mt19937 random(11);
    std::normal_distribution<float> normal;
    std::vector<float> x(static_cast<std::size_t>(tokens) * first.cols());
    for (auto &v : x)
        v = normal(random);
    std::vector<float> y(static_cast<std::size_t>(tokens) * first.rows());
    const engine::KernelTable &k = engine::kernels();
    engine::QuantInputBuffer buffer;
    const engine::QuantInput in = buffer.prepareInt8(k, x.data(), tokens, first.cols(), first.cols(), first.groupSize());
    double best = 0.0;
    for (int r = 0; r < repeat; ++r) {
        const auto start = Clock::now();
        for (const auto &w : experts)
            w.multiply(k, x.data(), tokens, first.cols(), in, 0, w.rows(), y.data(), first.rows());
        const double macs = static_cast<double>(experts.size()) * first.rows() * first.cols() * tokens;
        best = std::max(best, macs / secondsSince(start));
    }
    return best;
}

} // namespace

void runExpertProducts(const ExpertProductOptions &options)
{
    const ModelShape &s = options.shape;
    if (s.experts == 0)
        throw std::runtime_error("--products of an expert shape needs 30b-a3b or gemma4-26b-a4b");
    if (!std::filesystem::exists(options.folder / "model.safetensors.index.json"))
        writeSyntheticModel(options.folder, s);
    const engine::TensorStore store(options.folder);
    const std::filesystem::path configPath = options.folder / "config.json";
    engine::ModelConfig config = engine::ModelConfig::fromJson(engine::readJsonFile(configPath), configPath.string());
    config.experts = engine::ExpertSettings{s.experts, s.expertsPerToken, s.expertIntermediate, true, 1, {}};

    std::vector<engine::MoeBlock> layers;
    for (int i = 0; i < s.layers; ++i) {
        if (s.gemma4) {
            layers.emplace_back(store, config, "language_model.model.layers." + std::to_string(i),
                                engine::MoeOptions{.router = "", .experts = ".experts.switch_glu",
                                                   .activation = engine::GatedActivation::GeluTanh});
        } else {
            layers.emplace_back(store, config, "model.layers." + std::to_string(i) + ".mlp");
        }
    }

    const int tokens = options.tokens;
    std::mt19937 random(7);
    std::vector<std::vector<engine::ExpertChoice>> choices;
    for (int i = 0; i < s.layers; ++i)
        choices.push_back(skewedChoices(s, tokens, random));

    auto pool = std::make_shared<engine::ThreadPool>(options.threads);
    const engine::KernelTable &k = engine::kernels();
    engine::ForwardScratch scratch;
    engine::KvCache cache(1, 8, 1);
    scratch.normed.resize(static_cast<std::size_t>(tokens) * s.hidden);
    scratch.delta.resize(scratch.normed.size());
    std::normal_distribution<float> normal;
    for (auto &v : scratch.normed)
        v = normal(random);
    engine::StepContext step{*pool, k, scratch, cache, tokens, 0};
    const auto runLayer = [&](int layer, auto &&timed) {
        scratch.experts.choices = choices[layer];
        const engine::MoeBlock &block = layers[layer];
        timed(Group, [&] { block.group(step); });
        timed(GateUp, [&] { block.runGateUp(step); });
        timed(Down, [&] { block.runDown(step); });
        timed(Combine, [&] { block.combine(step); });
    };
    // Page the weights in and size the scratch once, so that the first run does not time them.
    for (int i = 0; i < s.layers; ++i)
        runLayer(i, [](Stage, auto &&body) { body(); });

    std::array<double, StageCount> best;
    best.fill(1e30);
    for (int r = 0; r < options.repeat; ++r) {
        std::array<double, StageCount> seconds{};
        for (int i = 0; i < s.layers; ++i) {
            runLayer(i, [&](Stage stage, auto &&body) {
                const auto start = Clock::now();
                body();
                seconds[stage] += secondsSince(start);
            });
        }
        for (int st = 0; st < StageCount; ++st)
            best[st] = std::min(best[st], seconds[st]);
    }

    // One more pass with the pool's loops timed: how long each stage's threads were busy.
    struct Busy
    {
        double wall = 0.0;
        double mean = 0.0;
        double max = 0.0;
    };
    std::array<Busy, StageCount> busy{};
    engine::LoopProfile profile(pool->size(), 64);
    pool->setProfile(&profile);
    for (int i = 0; i < s.layers; ++i) {
        runLayer(i, [&](Stage stage, auto &&body) {
            profile.clear();
            body();
            for (std::size_t l = 0; l < profile.size(); ++l) {
                const engine::LoopProfile::Loop &loop = profile.loop(l);
                busy[stage].wall += static_cast<double>(loop.finished - loop.entered);
                double sum = 0.0;
                double most = 0.0;
                for (int t = 0; t < profile.participants(); ++t) {
                    const auto &thread = loop.threads[t];
                    const double b = thread.busyBegin.load() > 0
                                         ? static_cast<double>(thread.busyEnd.load() - thread.busyBegin.load())
                                         : 0.0;
                    sum += b;
                    most = std::max(most, b);
                }
                busy[stage].mean += sum / profile.participants();
                busy[stage].max += most;
            }
        });
    }
    pool->setProfile(nullptr);

    const double peak = int8Peak().multiplyAddsPerSecond;
    const int threads = pool->size();
    std::printf("%s expert products, %d tokens, %d threads, int8 inputs (machine load %s)\n", s.name.c_str(), tokens,
                threads, loadAverage().c_str());
    printSlotSizes(choices.front(), s);
    std::printf("  int8 peak per thread: %.1f G/s\n", peak / 1e9);
    const double rows = static_cast<double>(tokens) * s.expertsPerToken * s.layers;
    const double productMacs = rows * s.hidden * s.expertIntermediate;
    const std::array<double, StageCount> macs = {0.0, 2.0 * productMacs, productMacs, 0.0};
    for (int st = 0; st < StageCount; ++st) {
        std::printf("  %-8s %8.2f ms", kStageNames[st], best[st] * 1e3);
        if (macs[st] > 0) {
            const double perThread = macs[st] / best[st] / threads;
            std::printf("  %6.1f G/s per thread (%.2f of peak)", perThread / 1e9, perThread / peak);
        }
        if (busy[st].wall > 0) {
            std::printf("; loops busy %.2f on average, %.2f the busiest thread", busy[st].mean / busy[st].wall,
                        busy[st].max / busy[st].wall);
        }
        std::printf("\n");
    }

    // One expert on one thread (the first layer's experts in turn).
    const engine::MoeBlock &first = layers.front();
    std::printf("  one thread, one expert at a time, G multiply-adds/s (of peak):\n  %-8s", "tokens");
    constexpr std::array kTokenCounts = {4, 8, 12, 16, 24, 32, 48, 64, 128};
    for (const int n : kTokenCounts)
        std::printf(" %11d", n);
    std::printf("\n");
    const auto sweep = [&](const char *name, const std::vector<engine::WeightMatrix> &experts) {
        std::printf("  %-8s", name);
        for (const int n : kTokenCounts) {
            const double rate = expertProductRate(experts, n, options.repeat);
            std::printf(" %5.1f (%.2f)", rate / 1e9, rate / peak);
        }
        std::printf("\n");
    };
    sweep("gate", first.gateExperts());
    sweep("down", first.downExperts());
    std::fflush(stdout);
}

} // namespace qm::bench
