#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/blocks.h"
#include "runtime/engine/safetensors_writer.h"
#include "runtime/engine/tensor_store.h"

#include "test_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace qm::engine {
namespace {

// A feed-forward block's 4-bit weights of varied codes, scales and biases, written and mapped
// like a model's.
class FeedForwardWeights
{
public:
    FeedForwardWeights(int hidden, int intermediate, int group)
    {
        m_config.hiddenSize = hidden;
        m_config.intermediateSize = intermediate;
        m_config.quantization = QuantizationSettings{4, group};
        std::vector<TensorSpec> specs;
        const auto add = [&](const std::string &name, int rows, int cols) {
            specs.push_back({"mlp." + name + ".weight", DType::U32, {rows, cols / 8}});
            specs.push_back({"mlp." + name + ".scales", DType::F32, {rows, cols / group}});
            specs.push_back({"mlp." + name + ".biases", DType::F32, {rows, cols / group}});
        };
        add("gate_proj", intermediate, hidden);
        add("up_proj", intermediate, hidden);
        add("down_proj", hidden, intermediate);
        writeSafetensors(m_folder.path() / "model.safetensors", specs,
                         [](std::size_t tensor, std::size_t offset, std::span<std::byte> out) {
                             for (std::size_t i = 0; i < out.size(); ++i) {
                                 const std::size_t at = offset + i;
                                 if (tensor % 3 == 0) {
                                     out[i] = static_cast<std::byte>((at * 2654435761u + tensor * 97) >> 7);
                                     continue;
                                 }
                                 // Scales about 0.01, biases centring the codes.
                                 const std::size_t element = at / sizeof(float);
                                 const float value = tensor % 3 == 1 ? 0.01f + 0.004f * std::sin(0.7f * element)
                                                                     : -0.075f + 0.01f * std::cos(0.3f * element);
                                 std::byte bytes[sizeof(float)];
                                 std::memcpy(bytes, &value, sizeof value);
                                 out[i] = bytes[at % sizeof(float)];
                             }
                         });
        m_store = std::make_unique<TensorStore>(m_folder.path());
    }

    FeedForwardBlock block() const { return FeedForwardBlock(*m_store, m_config, "mlp"); }

private:
    test::TempFolder m_folder;
    ModelConfig m_config;
    std::unique_ptr<TensorStore> m_store;
};

// A decoded token's block in two pool loops (its norm and quantization made by the gate/up loop's
// threads, gate/up cut into chunks that end short, down's input quantized unit by unit by
// whichever chunk completes a unit, the residual added by down's chunks) must give byte for byte
// the residual row of the separate steps: rmsNorm, the gate/up loop of whole units, down's loop,
// the residual add. Intermediate sizes that the chunks cut off their units, 1 to 8 threads.
TEST(FeedForwardToken, EqualsTheSeparateStepsByteForByte)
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
        const FeedForwardWeights weights(c.hidden, c.intermediate, c.group);
        const FeedForwardBlock block = weights.block();
        std::vector<float> norm(c.hidden);
        std::vector<float> x(c.hidden);
        for (int i = 0; i < c.hidden; ++i) {
            norm[i] = 0.5f + std::cos(0.11f * i);
            x[i] = std::sin(0.37f * i) * (1.0f + i % 9) - (i % 11 == 0 ? 4.0f : 0.0f);
        }
        const float eps = 1e-6f;
        for (int threads = 1; threads <= 8; ++threads) {
            SCOPED_TRACE(testing::Message() << c.hidden << " x " << c.intermediate << ", group " << c.group << ", "
                                            << threads << " threads");
            ThreadPool pool(threads);
            KvCache cache(1, 8, 1);
            const auto residualAfter = [&](bool asToken) {
                ForwardScratch s;
                s.x = x;
                s.normed.resize(c.hidden);
                s.delta.resize(c.hidden);
                StepContext step{pool, kernels(), s, cache, 1, 0};
                if (asToken) {
                    // Twice: the second loop over the same scratch must start afresh.
                    for (int round = 0; round < 2; ++round) {
                        s.x = x;
                        EXPECT_TRUE(block.runToken(step, norm, eps, [] {}));
                    }
                } else {
                    rmsNorm(s.x.data(), norm.data(), eps, s.normed.data(), c.hidden);
                    block.run(step);
                    for (int i = 0; i < c.hidden; ++i)
                        s.x[i] += s.delta[i];
                }
                return s.x;
            };
            const std::vector<float> expected = residualAfter(false);
            const std::vector<float> got = residualAfter(true);
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), c.hidden * sizeof(float)), 0);
            EXPECT_NE(std::memcmp(got.data(), x.data(), c.hidden * sizeof(float)), 0);
        }
    }
}

} // namespace
} // namespace qm::engine
