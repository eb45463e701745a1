// Attention of a long prompt fed in steps, one layer on a filled cache: float multiply-adds per
// second (scores and weighted values of every position each token sees) beside one thread's
// register-only FMA peak measured in the same run.
#include "bench_support.h"
#include "fma_peak.h"

#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/model/blocks.h"
#include "runtime/engine/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

using namespace qm::engine;
using namespace qm::bench;

// Checks the options, fills a one-layer cache with random keys and values, and times attendCached
// alone. The lambda returns 2 for unusable sizes and 0 once all repeats are printed; runReporting
// wraps it and supplies the exit status.
int main(int argc, char **argv)
{
    int tokens = 2000;
    int step = 512;
    int heads = 12;
    int kvHeads = 2;
    int headDim = 128;
    // Zero or less means no window: a token is then counted against every position up to its own.
    int window = 0;
    int threads = 8;
    int repeat = 3;
    bool keep = false;
    const OptionSetters options{{"--tokens", countOption(tokens)},   {"--step", countOption(step)},
                                {"--heads", countOption(heads)},     {"--kv-heads", countOption(kvHeads)},
                                {"--head-dim", countOption(headDim)}, {"--window", countOption(window)},
                                {"--threads", countOption(threads)}, {"--repeat", countOption(repeat)}};
    if (!parseOptions(argc, argv, options, keep))
        return 2;
    return runReporting([&] {
        // Query heads share the key/value heads in equal groups, so the division has to be exact:
        // 12 over 2 gives groups of 6.
        if (tokens < 2 || step < 2 || heads < 1 || kvHeads < 1 || heads % kvHeads != 0 || headDim < 1) {
            std::fprintf(stderr, "need --tokens and --step of 2 or more, and --heads a multiple of --kv-heads\n");
            return 2;
        }
        const int kvDim = kvHeads * headDim;
        const int qDim = heads * headDim;
        KvCache cache(std::vector<KvLayerShape>{{kvDim, window}}, tokens);
        std::mt19937 random{5};
        std::normal_distribution<float> normal(0.0f, 1.0f);
        ThreadPool pool(threads);
        ForwardScratch scratch;
        // Room for a full step; a shorter last step uses only the front. The queries are drawn
        // once and every step starts from this same buffer.
        scratch.q.resize(static_cast<std::size_t>(step) * qDim);
        scratch.mixed.resize(scratch.q.size());
        for (float &v : scratch.q)
            v = normal(random);
        const AttentionGeometry geometry{0, heads, kvHeads, headDim, 1.0f / std::sqrt(static_cast<float>(headDim)),
                                         window};

        // Multiply-adds of the whole prompt: each token's scores and weighted values.
        double multiplyAdds = 0.0;
        // The 2 counts the score and the weighted value. With 12 heads of 128, 2000 tokens and no
        // window this is 3072 * 2001000, about 6.1 G. A window of 4 would count 1, 2, 3, 4, 4 and
        // so on.
        for (int p = 0; p < tokens; ++p)
            multiplyAdds += 2.0 * heads * headDim * (window > 0 ? std::min(p + 1, window) : p + 1);

        const double peak = fmaPeakAvx2(0.3);
        std::printf("prompt attention: %d tokens in steps of %d, %d/%d heads of %d, window %d, %d threads, %s kernels\n",
                    tokens, step, heads, kvHeads, headDim, window, threads, kernels().name);
        std::printf("load average %s; FMA peak %.1f G multiply-adds/s per thread\n", loadAverage().c_str(),
                    peak / 1e9);
        for (int r = 0; r < repeat; ++r) {
            double seconds = 0.0;
            for (int start = 0; start < tokens; start += step) {
                // The last step takes what is left: 2000 tokens in steps of 512 run as 512, 512,
                // 512 and 464.
                const int count = std::min(step, tokens - start);
                // The step is opened before its rows are written, and the rows are in place before
                // attention reads them. All of this stays outside the timed part.
                cache.beginStep(start, count);
                for (int p = start; p < start + count; ++p) {
                    for (int i = 0; i < kvDim; ++i) {
                        cache.keys(0, p)[i] = normal(random);
                        cache.values(0, p)[i] = normal(random);
                    }
                }
                StepContext context{pool, kernels(), scratch, cache, count, start};
                const auto begin = Clock::now();
                attendCached(context, geometry);
                seconds += secondsSince(begin);
            }
            const double rate = multiplyAdds / seconds;
            // The peak belongs to one thread, so the rate is divided by the thread count first:
            // 400 G on 8 threads against a peak of 100 G prints 0.50.
            std::printf("run %d: %.3f s, %.1f G multiply-adds/s, %.2f of the FMA peak per thread\n", r + 1, seconds,
                        rate / 1e9, rate / threads / peak);
        }
        return 0;
    });
}
