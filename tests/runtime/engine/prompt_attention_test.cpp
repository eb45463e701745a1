// Prompt steps attend in units of tokens against blocks of cached rows, a decoded token in blocks
// of positions merged afterwards; both must give a plain softmax over what each token sees: unit
// and block remainders, window edges inside a unit, a ring cache, a step that starts mid-cache.
#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/model/blocks.h"
#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace qm::engine {
namespace {

struct Case
{
    int heads;
    int kvHeads;
    int headDim;
    int window; // 0: full attention
    int start;
    int tokens;
};

// softmax(scale q k^T) v of one query head over positions [first, last), in double.
std::vector<float> plainAttention(const KvCache &cache, const float *q, int kvOffset, int headDim, float scale,
                                  int first, int last)
{
    std::vector<double> scores;
    double max = -INFINITY;
    for (int p = first; p < last; ++p) {
        double dot = 0.0;
        for (int c = 0; c < headDim; ++c)
            dot += static_cast<double>(q[c]) * cache.keys(0, p)[kvOffset + c];
        scores.push_back(dot * scale);
        max = std::max(max, scores.back());
    }
    double sum = 0.0;
    for (double &score : scores) {
        score = std::exp(score - max);
        sum += score;
    }
    std::vector<double> out(headDim, 0.0);
    for (int p = first; p < last; ++p)
        for (int c = 0; c < headDim; ++c)
            out[c] += scores[p - first] / sum * cache.values(0, p)[kvOffset + c];
    return std::vector<float>(out.begin(), out.end());
}

void fillRow(std::mt19937 &random, float *row, int count)
{
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int i = 0; i < count; ++i)
        row[i] = normal(random);
}

TEST(PromptAttention, PromptAndDecodedTokensGiveThePlainSoftmax)
{
    const Case cases[] = {
        {4, 2, 16, 0, 0, 37},    // tile remainder, from the first position
        {6, 2, 24, 0, 70, 19},   // mid-cache start, runs crossing the step, 8-wide column tail
        {3, 1, 20, 0, 0, 2},     // odd query rows per tile, 4-wide column tail
        {4, 2, 16, 5, 0, 23},    // window edges inside every tile
        {3, 1, 20, 40, 100, 33}, // ring cache, mid-cache start
        {8, 2, 32, 1000, 10, 17}, // window wider than the sequence
        {2, 2, 8, 1, 4, 5},      // a window of one position
        {4, 1, 16, 0, 300, 9},   // decoded tokens split their positions into blocks
        {6, 2, 16, 0, 200, 3},   // blocks of two key-value heads, each merged on its own
        {6, 1, 16, 0, 0, 2},     // two tokens, six query heads per key-value head
        {4, 2, 16, 0, 0, 47},    // one prompt unit short of full (48 tokens of 2 query heads)
        {4, 2, 16, 0, 0, 49},    // one token into a second unit
        {7, 1, 20, 0, 0, 63},    // a cached block short of full, 91 query rows padded to 96
        {7, 1, 20, 0, 0, 65},    // one position into a second block
        {8, 8, 24, 0, 130, 150}, // one query head per key-value head, cached prefix, several blocks
        {16, 2, 16, 70, 50, 120}, // window across blocks, ring cache, 8 query heads per key-value head
        {10, 2, 16, 0, 64, 65},   // a step from a block boundary after one cached block, 5 query heads per key-value head
        {5, 1, 12, 64, 100, 70},  // a window of exactly one block, the step longer than it
    };
    ThreadPool pool(4);
    std::mt19937 random{7};
    for (const KernelTable *kernels : availableKernelTables()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << kernels->name << " heads " << c.heads << "/" << c.kvHeads << " dim "
                                            << c.headDim << " window " << c.window << " start " << c.start
                                            << " tokens " << c.tokens);
            const int kvDim = c.kvHeads * c.headDim;
            const int qDim = c.heads * c.headDim;
            KvCache cache(std::vector<KvLayerShape>{{kvDim, c.window}}, c.start + c.tokens);
            for (int p = 0; p < c.start; ++p) {
                cache.beginStep(p, 1);
                fillRow(random, cache.keys(0, p), kvDim);
                fillRow(random, cache.values(0, p), kvDim);
            }
            cache.beginStep(c.start, c.tokens);
            for (int p = c.start; p < c.start + c.tokens; ++p) {
                fillRow(random, cache.keys(0, p), kvDim);
                fillRow(random, cache.values(0, p), kvDim);
            }
            const AttentionGeometry geometry{0, c.heads, c.kvHeads, c.headDim,
                                             1.0f / std::sqrt(static_cast<float>(c.headDim)), c.window};

            ForwardScratch prompt;
            prompt.q.resize(static_cast<std::size_t>(c.tokens) * qDim);
            fillRow(random, prompt.q.data(), static_cast<int>(prompt.q.size()));
            prompt.mixed.assign(prompt.q.size(), NAN);
            StepContext promptStep{pool, *kernels, prompt, cache, c.tokens, c.start};
            attendCached(promptStep, geometry);

            for (int t = 0; t < c.tokens; ++t) {
                ForwardScratch single;
                single.q.assign(prompt.q.begin() + t * qDim, prompt.q.begin() + (t + 1) * qDim);
                single.mixed.assign(qDim, NAN);
                StepContext step{pool, *kernels, single, cache, 1, c.start + t};
                attendCached(step, geometry);
                const int position = c.start + t;
                const int first = c.window > 0 ? std::max(0, position + 1 - c.window) : 0;
                float worstPrompt = 0.0f;
                float worstSingle = 0.0f;
                const auto keepWorst = [](float &worst, float difference) {
                    if (!(difference <= worst))
                        worst = difference; // keeps a NaN
                };
                for (int h = 0; h < c.heads; ++h) {
                    const int kvOffset = h / (c.heads / c.kvHeads) * c.headDim;
                    const auto expected = plainAttention(cache, single.q.data() + h * c.headDim, kvOffset, c.headDim,
                                                         geometry.scale, first, position + 1);
                    for (int i = 0; i < c.headDim; ++i) {
                        keepWorst(worstPrompt, std::abs(prompt.mixed[t * qDim + h * c.headDim + i] - expected[i]));
                        keepWorst(worstSingle, std::abs(single.mixed[h * c.headDim + i] - expected[i]));
                    }
                }
                EXPECT_LT(worstPrompt, 1e-5f) << "prompt token " << t;
                EXPECT_LT(worstSingle, 1e-5f) << "decoded token " << t;
            }
        }
    }
}

// Fills positions [0, positions) of a one-layer cache with random keys and values.
void fillCache(std::mt19937 &random, KvCache &cache, int positions, int kvDim)
{
    for (int p = 0; p < positions; ++p) {
        cache.beginStep(p, 1);
        fillRow(random, cache.keys(0, p), kvDim);
        fillRow(random, cache.values(0, p), kvDim);
    }
}

// A decoded token's units cover a block of positions with every key-value head (whole cached
// rows) or, with fewer blocks than threads, a share of the heads; each run's rows are read in
// before the heads' tiles take them. On 1 to 8 threads every kernel table must give what the
// generic kernels give, the generic kernels the plain softmax, and the merge left to separate
// calls per head exactly the merge inside the loop.
TEST(PromptAttention, DecodedTokenUnitsOnOneToEightThreads)
{
    struct DecodeCase
    {
        const char *behaviour;
        int heads;
        int kvHeads;
        int headDim;
        int window;
        int position;
    };
    const DecodeCase cases[] = {
        {"one query row over a short cache", 1, 1, 5, 0, 3},
        {"14 query rows per key-value head, odd head size", 14, 1, 13, 0, 70},
        {"the 1.5B shape over a long cache", 12, 2, 128, 0, 600},
        {"the 1.5B shape between two and eight runs: shorter blocks of whole rows", 12, 2, 128, 0, 200},
        {"the shortest blocks, two runs of positions", 12, 2, 128, 0, 127},
        {"one run of positions in shorter blocks of whole rows", 12, 2, 128, 0, 63},
        {"between one and two runs, an uneven last block", 12, 2, 128, 0, 100},
        {"shorter blocks, odd head size and an uneven last block", 10, 2, 13, 0, 332},
        {"a ring cache wrapping inside shorter blocks", 6, 2, 24, 150, 400},
        {"three key-value heads shared unevenly", 12, 3, 20, 0, 200},
        {"seven query rows on four key-value heads", 28, 4, 24, 0, 130},
        {"a ring cache wrapping inside a run", 8, 4, 16, 50, 300},
        {"blocks of many runs", 10, 2, 36, 0, 1029},
        {"rows too wide to read in first", 4, 2, 600, 0, 150},
    };
    std::mt19937 random{5};
    const KernelTable &generic = *availableKernelTables().front();
    for (const DecodeCase &c : cases) {
        const int kvDim = c.kvHeads * c.headDim;
        const int qDim = c.heads * c.headDim;
        KvCache cache(std::vector<KvLayerShape>{{kvDim, c.window}}, c.position + 1);
        fillCache(random, cache, c.position + 1, kvDim);
        std::vector<float> q(qDim);
        fillRow(random, q.data(), qDim);
        const AttentionGeometry geometry{0, c.heads, c.kvHeads, c.headDim,
                                         1.0f / std::sqrt(static_cast<float>(c.headDim)), c.window};
        const int first = c.window > 0 ? std::max(0, c.position + 1 - c.window) : 0;
        std::vector<float> plain;
        for (int h = 0; h < c.heads; ++h) {
            const auto head = plainAttention(cache, q.data() + h * c.headDim, h / (c.heads / c.kvHeads) * c.headDim,
                                             c.headDim, geometry.scale, first, c.position + 1);
            plain.insert(plain.end(), head.begin(), head.end());
        }
        for (int threads = 1; threads <= 8; ++threads) {
            ThreadPool pool(threads);
            const auto attend = [&](const KernelTable &kernels, bool mergeInLoop) {
                ForwardScratch s;
                s.q.assign(q.begin(), q.end());
                s.mixed.assign(qDim, NAN);
                StepContext step{pool, kernels, s, cache, 1, c.position};
                if (mergeInLoop) {
                    attendToken(step, geometry, nullptr);
                } else {
                    const int heads = attendTokenUnmerged(step, geometry, nullptr);
                    for (int h = 0; h < heads; ++h)
                        mergeTokenHead(step, geometry, h);
                }
                return std::vector<float>(s.mixed.begin(), s.mixed.end());
            };
            const std::vector<float> expected = attend(generic, true);
            SCOPED_TRACE(testing::Message() << c.behaviour << ", " << threads << " threads");
            float worst = 0.0f;
            for (int i = 0; i < qDim; ++i)
                worst = std::isnan(expected[i]) ? NAN : std::max(worst, std::abs(expected[i] - plain[i]));
            EXPECT_LT(worst, 1e-5f) << "generic kernels against the plain softmax";
            for (const KernelTable *kernels : availableKernelTables()) {
                const std::vector<float> merged = attend(*kernels, true);
                EXPECT_EQ(attend(*kernels, false), merged) << kernels->name << ": merged per head afterwards";
                float apart = 0.0f;
                for (int i = 0; i < qDim; ++i)
                    apart = std::isnan(merged[i]) ? NAN : std::max(apart, std::abs(merged[i] - expected[i]));
                EXPECT_LT(apart, 1e-5f) << kernels->name << " against the generic kernels";
            }
        }
    }
}

// The geometry of a one-layer cache for a case: scale 1/sqrt(head size).
AttentionGeometry caseGeometry(const Case &c)
{
    return {0, c.heads, c.kvHeads, c.headDim, 1.0f / std::sqrt(static_cast<float>(c.headDim)), c.window};
}

// A decoded token's scratch: random query heads, an output of NaN until written.
ForwardScratch tokenScratch(std::mt19937 &random, int qDim)
{
    ForwardScratch s;
    s.q.resize(qDim);
    fillRow(random, s.q.data(), qDim);
    s.mixed.assign(qDim, NAN);
    return s;
}

// The blocks' counters live in the scratch, which layers of different key-value head counts
// share: each layer must merge exactly what a fresh scratch merges.
TEST(PromptAttention, DecodedTokenScratchKeptAcrossLayersOfDifferentHeads)
{
    const Case layers[] = {{4, 1, 16, 0, 300, 1}, {12, 4, 16, 0, 300, 1}, {6, 2, 16, 0, 300, 1}};
    ThreadPool pool(8);
    std::mt19937 random{13};
    ForwardScratch kept;
    for (const Case &c : layers) {
        SCOPED_TRACE(testing::Message() << "heads " << c.heads << "/" << c.kvHeads);
        const int kvDim = c.kvHeads * c.headDim;
        const int qDim = c.heads * c.headDim;
        KvCache cache(std::vector<KvLayerShape>{{kvDim, c.window}}, c.start + 1);
        fillCache(random, cache, c.start + 1, kvDim);
        const AttentionGeometry geometry = caseGeometry(c);
        ForwardScratch fresh = tokenScratch(random, qDim);
        kept.q = fresh.q;
        kept.mixed.assign(qDim, NAN);
        StepContext freshStep{pool, engine::kernels(), fresh, cache, 1, c.start};
        attendToken(freshStep, geometry, nullptr);
        StepContext keptStep{pool, engine::kernels(), kept, cache, 1, c.start};
        attendToken(keptStep, geometry, nullptr);
        EXPECT_EQ(kept.mixed, fresh.mixed);
        EXPECT_TRUE(std::none_of(kept.mixed.begin(), kept.mixed.end(), [](float v) { return std::isnan(v); }));
    }
}

// A decoded token whose query and key heads come straight from the products: the units norm and
// rotate the query heads they read, and the unit holding the new position its key row, which
// must give exactly what preparing the heads beforehand gives, and leave the prepared key row in
// the cache for later tokens.
TEST(PromptAttention, DecodedTokenPreparesItsQueryHeadsInsideTheUnits)
{
    const Case cases[] = {
        {4, 2, 16, 0, 150, 1},  // shorter blocks of whole rows: the newest position in the last one
        {3, 1, 20, 0, 10, 1},   // one block, its query rows shared out over the threads
        {4, 2, 16, 40, 100, 1}, // ring cache
        {4, 2, 16, 0, 600, 1},  // units over both key-value heads of a block, whole rows
    };
    ThreadPool pool(4);
    std::mt19937 random{11};
    for (const bool norms : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "heads " << c.heads << "/" << c.kvHeads << " start " << c.start
                                            << (norms ? ", q/k norms" : ""));
            const int kvDim = c.kvHeads * c.headDim;
            const int qDim = c.heads * c.headDim;
            KvCache cache(std::vector<KvLayerShape>{{kvDim, c.window}}, c.start + 1);
            fillCache(random, cache, c.start + 1, kvDim);
            std::vector<float> cos(c.headDim / 2);
            std::vector<float> sin(c.headDim / 2);
            for (int i = 0; i < c.headDim / 2; ++i) {
                cos[i] = std::cos(0.3f * i + 1.0f);
                sin[i] = std::sin(0.3f * i + 1.0f);
            }
            std::vector<float> queryNorm(norms ? c.headDim : 0);
            std::vector<float> keyNorm(norms ? c.headDim : 0);
            fillRow(random, queryNorm.data(), static_cast<int>(queryNorm.size()));
            fillRow(random, keyNorm.data(), static_cast<int>(keyNorm.size()));
            const float eps = 1e-6f;
            const auto prepareHead = [&](float *head, const std::vector<float> &norm) {
                if (!norm.empty())
                    rmsNorm(head, norm.data(), eps, head, c.headDim);
                applyRope(head, cos.data(), sin.data(), c.headDim);
            };
            const AttentionGeometry geometry = caseGeometry(c);

            ForwardScratch inside = tokenScratch(random, qDim);
            const std::vector<float> tokenScratchQ(inside.q.begin(), inside.q.end());
            ForwardScratch before;
            before.q = inside.q;
            before.mixed.assign(qDim, NAN);
            KvCache preparedCache = cache;
            for (int h = 0; h < c.heads; ++h)
                prepareHead(before.q.data() + h * c.headDim, queryNorm);
            for (int h = 0; h < c.kvHeads; ++h)
                prepareHead(preparedCache.keys(0, c.start) + h * c.headDim, keyNorm);

            const KernelTable &kernels = engine::kernels();
            StepContext beforeStep{pool, kernels, before, preparedCache, 1, c.start};
            attendCached(beforeStep, geometry);
            // The new key row is readied before the loop (by the q/k/v loop), the query heads inside.
            StepContext insideStep{pool, kernels, inside, preparedCache, 1, c.start};
            const HeadPreparation prepare{cos.data(), sin.data(), &queryNorm, &keyNorm, eps};
            attendToken(insideStep, geometry, &prepare);

            EXPECT_EQ(inside.mixed, before.mixed);
            EXPECT_TRUE(std::equal(inside.q.begin(), inside.q.end(), tokenScratchQ.begin()))
                << "the units prepare copies of the query heads";

            // The same with the blocks' merge left to separate calls per query head, in any order.
            ForwardScratch unmerged;
            unmerged.q = before.q;
            unmerged.mixed.assign(qDim, NAN);
            StepContext unmergedStep{pool, kernels, unmerged, preparedCache, 1, c.start};
            const int heads = attendTokenUnmerged(unmergedStep, geometry, nullptr);
            for (int h = heads - 1; h >= 0; --h)
                mergeTokenHead(unmergedStep, geometry, h);
            EXPECT_EQ(unmerged.mixed, before.mixed);
        }
    }
}

} // namespace
} // namespace qm::engine
