#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/blocks.h"
#include "runtime/engine/safetensors_writer.h"
#include "runtime/engine/tensor_store.h"

#include "test_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace qm::engine {
namespace {

// A block's weights, written and mapped like a model's: 4-bit linear layers of varied codes,
// scales and biases, and float vectors (norms, biases).
class BlockWeights
{
public:
    struct Linear
    {
        std::string name;
        int rows, cols;
    };
    struct Vector
    {
        std::string name;
        int size;
    };

    BlockWeights(const ModelConfig &config, int group, const std::vector<Linear> &linears,
                 const std::vector<Vector> &vectors)
        : m_config(config)
    {
        m_config.quantization = QuantizationSettings{4, group};
        std::vector<TensorSpec> specs;
        for (const Linear &l : linears) {
            specs.push_back({l.name + ".weight", DType::U32, {l.rows, l.cols / 8}});
            specs.push_back({l.name + ".scales", DType::F32, {l.rows, l.cols / group}});
            specs.push_back({l.name + ".biases", DType::F32, {l.rows, l.cols / group}});
        }
        const std::size_t codeTensors = specs.size();
        for (const Vector &v : vectors)
            specs.push_back({v.name, DType::F32, {v.size}});
        writeSafetensors(m_folder.path() / "model.safetensors", specs,
                         [&](std::size_t tensor, std::size_t offset, std::span<std::byte> out) {
                             for (std::size_t i = 0; i < out.size(); ++i) {
                                 const std::size_t at = offset + i;
                                 if (tensor < codeTensors && tensor % 3 == 0) {
                                     out[i] = static_cast<std::byte>((at * 2654435761u + tensor * 97) >> 7);
                                     continue;
                                 }
                                 // Scales about 0.01, biases centring the codes, vectors about 1.
                                 const std::size_t element = at / sizeof(float);
                                 const int kind = tensor < codeTensors ? static_cast<int>(tensor % 3) : 3;
                                 const float value = kind == 1   ? 0.01f + 0.004f * std::sin(0.7f * element)
                                                     : kind == 2 ? -0.075f + 0.01f * std::cos(0.3f * element)
                                                                 : 0.8f + 0.3f * std::sin(0.9f * element + tensor);
                                 std::byte bytes[sizeof(float)];
                                 std::memcpy(bytes, &value, sizeof value);
                                 out[i] = bytes[at % sizeof(float)];
                             }
                         });
        m_store = std::make_unique<TensorStore>(m_folder.path());
    }

    const TensorStore &store() const { return *m_store; }
    const ModelConfig &config() const { return m_config; }

private:
    test::TempFolder m_folder;
    ModelConfig m_config;
    std::unique_ptr<TensorStore> m_store;
};

std::vector<float> varied(int size, float phase)
{
    std::vector<float> v(size);
    for (int i = 0; i < size; ++i)
        v[i] = std::sin(phase * i) * (1.0f + i % 9) - (i % 11 == 0 ? 4.0f : 0.0f);
    return v;
}

// The residual row after a decoded token's block (runToken) and after its separate steps:
// rmsNorm, the block's run(), the residual add.
template<class Block>
std::pair<std::vector<float>, std::vector<float>> residualBothWays(ThreadPool &pool, const Block &block,
                                                                   const std::vector<float> &x,
                                                                   const std::vector<float> &norm, KvCache &plainCache,
                                                                   KvCache &tokenCache, int start,
                                                                   const ForwardScratch &angles)
{
    const float eps = 1e-6f;
    const int hidden = static_cast<int>(x.size());
    const auto scratch = [&] {
        ForwardScratch s;
        s.x.assign(x.begin(), x.end());
        s.normed.resize(hidden);
        s.delta.resize(hidden);
        s.cos = angles.cos;
        s.sin = angles.sin;
        return s;
    };
    ForwardScratch plain = scratch();
    StepContext plainStep{pool, kernels(), plain, plainCache, 1, start};
    rmsNorm(plain.x.data(), norm.data(), eps, plain.normed.data(), hidden);
    block.run(plainStep);
    for (int i = 0; i < hidden; ++i)
        plain.x[i] += plain.delta[i];

    ForwardScratch token = scratch();
    StepContext tokenStep{pool, kernels(), token, tokenCache, 1, start};
    // Twice: the second run over the same scratch must start afresh.
    for (int round = 0; round < 2; ++round) {
        token.x.assign(x.begin(), x.end());
        EXPECT_TRUE(block.runToken(tokenStep, norm, eps, [] {}));
    }
    return {std::vector<float>(plain.x.begin(), plain.x.end()), std::vector<float>(token.x.begin(), token.x.end())};
}

// A decoded token's feed-forward in two pool loops (its norm and quantization made by the gate/up
// loop's threads, gate/up cut into chunks that end short, down's input quantized unit by unit by
// whichever chunk completes a unit, the residual added by down's chunks) must give byte for byte
// the residual row of the separate steps. Intermediate sizes that the chunks cut off their units,
// 1 to 8 threads.
TEST(TokenBlocks, FeedForwardEqualsTheSeparateStepsByteForByte)
{
    struct Case
    {
        int hidden, intermediate, group;
    };
    const Case cases[] = {
        {128, 2368, 64}, // 37 units: shares and chunks split units
        {256, 1344, 32},
        {128, 896, 128},
        {64, 64, 64}, // one unit, fewer rows than threads' chunks
    };
    for (const Case &c : cases) {
        ModelConfig config;
        config.hiddenSize = c.hidden;
        config.intermediateSize = c.intermediate;
        const BlockWeights weights(config, c.group,
                                   {{"mlp.gate_proj", c.intermediate, c.hidden},
                                    {"mlp.up_proj", c.intermediate, c.hidden},
                                    {"mlp.down_proj", c.hidden, c.intermediate}},
                                   {});
        const FeedForwardBlock block(weights.store(), weights.config(), "mlp");
        const std::vector<float> norm = varied(c.hidden, 0.11f);
        const std::vector<float> x = varied(c.hidden, 0.37f);
        for (int threads = 1; threads <= 8; ++threads) {
            SCOPED_TRACE(testing::Message() << c.hidden << " x " << c.intermediate << ", group " << c.group << ", "
                                            << threads << " threads");
            ThreadPool pool(threads);
            KvCache cache(1, 8, 1);
            const auto [expected, got] = residualBothWays(pool, block, x, norm, cache, cache, 0, ForwardScratch{});
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), c.hidden * sizeof(float)), 0);
            EXPECT_NE(std::memcmp(got.data(), x.data(), c.hidden * sizeof(float)), 0);
        }
    }
}

// A decoded token's attention block in three pool loops (the new key heads normed and rotated by
// the q/k/v chunks that complete them, the query heads by the attention's units, which share a
// head's query rows out when there are fewer blocks than threads) must give byte for byte the
// residual row and new key row of the separate steps: with and without q/k norms and biases,
// caches shorter than one run of positions, between one and two, and longer, heads narrower than
// a unit of o's quantization and heads of whole units, 1 to 8 threads.
TEST(TokenBlocks, AttentionEqualsTheSeparateStepsByteForByte)
{
    struct Case
    {
        int heads, kvHeads, headDim, start;
        bool qkNorm, bias;
    };
    const Case cases[] = {
        {12, 2, 32, 100, false, true}, // the 1.5B grouping: query rows shared out on 4 to 8 threads
        {6, 2, 32, 20, true, false},   // q/k norms
        {7, 1, 32, 200, true, true},   // shorter blocks of whole rows
        {4, 4, 16, 70, false, false},  // one query row per key-value head
        {8, 2, 64, 300, false, true},  // heads of whole units of o's input: each merge quantizes its own
    };
    for (const Case &c : cases) {
        const int hidden = 128;
        const int qDim = c.heads * c.headDim;
        const int kvDim = c.kvHeads * c.headDim;
        ModelConfig config;
        config.hiddenSize = hidden;
        config.headCount = c.heads;
        config.kvHeadCount = c.kvHeads;
        config.headDim = c.headDim;
        std::vector<BlockWeights::Vector> vectors;
        if (c.qkNorm)
            vectors.insert(vectors.end(), {{"attn.q_norm.weight", c.headDim}, {"attn.k_norm.weight", c.headDim}});
        if (c.bias)
            vectors.insert(vectors.end(),
                           {{"attn.q_proj.bias", qDim}, {"attn.k_proj.bias", kvDim}, {"attn.v_proj.bias", kvDim}});
        const BlockWeights weights(config, 32,
                                   {{"attn.q_proj", qDim, hidden},
                                    {"attn.k_proj", kvDim, hidden},
                                    {"attn.v_proj", kvDim, hidden},
                                    {"attn.o_proj", hidden, qDim}},
                                   vectors);
        const AttentionBlock block(weights.store(), weights.config(), "attn", 0,
                                   AttentionOptions{.qkvBias = c.bias, .qkNorm = c.qkNorm});
        const std::vector<float> norm = varied(hidden, 0.11f);
        const std::vector<float> x = varied(hidden, 0.37f);
        ForwardScratch angles;
        angles.cos = varied(c.headDim / 2, 0.2f);
        angles.sin = varied(c.headDim / 2, 0.5f);
        for (float &v : angles.cos)
            v = std::cos(v);
        for (float &v : angles.sin)
            v = std::sin(v);
        KvCache filled(1, kvDim, c.start + 1);
        std::mt19937 random{7};
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (int p = 0; p < c.start; ++p) {
            filled.beginStep(p, 1);
            for (int i = 0; i < kvDim; ++i) {
                filled.keys(0, p)[i] = value(random);
                filled.values(0, p)[i] = value(random);
            }
        }
        filled.beginStep(c.start, 1);
        for (int threads = 1; threads <= 8; ++threads) {
            SCOPED_TRACE(testing::Message() << c.heads << "/" << c.kvHeads << " heads of " << c.headDim << " after "
                                            << c.start << (c.qkNorm ? ", q/k norms" : "") << (c.bias ? ", biases" : "")
                                            << ", " << threads << " threads");
            ThreadPool pool(threads);
            KvCache plainCache = filled;
            KvCache tokenCache = filled;
            const auto [expected, got] =
                residualBothWays(pool, block, x, norm, plainCache, tokenCache, c.start, angles);
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), hidden * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(tokenCache.keys(0, c.start), plainCache.keys(0, c.start), kvDim * sizeof(float)), 0)
                << "the new key row";
        }
    }
}

} // namespace
} // namespace qm::engine
