#include "runtime/engine/vision/gemma4_vision.h"

#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"
#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/model/projection.h"
#include "runtime/engine/model_config.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

namespace qm::engine {

namespace {

using Json = nlohmann::ordered_json;

// x / rms(x) * weight (no weight: plain), per row of `width` values.
void rmsNorm(const float* x, const float* weight, int width, double eps, float* out)
{
    double sum = 0;
    for (int i = 0; i < width; ++i)
        sum += double(x[i]) * x[i];
    const float scale = float(1.0 / std::sqrt(sum / width + eps));
    for (int i = 0; i < width; ++i)
        out[i] = x[i] * scale * (weight ? weight[i] : 1.0f);
}

float geluTanh(float x)
{
    constexpr float k = 0.7978845608028654f; // sqrt(2 / pi)
    return 0.5f * x * (1.0f + std::tanh(k * (x + 0.044715f * x * x * x)));
}

// e^x for x <= 0 (softmax after the maximum is taken off), relative error below 5e-6; plain
// arithmetic and integer bit work only, so the compiler vectorises the softmax loop with it.
inline float expNonPositive(float x)
{
    const float t = std::max(x * 1.4426950408889634f, -126.0f); // x / ln 2, in [-126, 0]
    const int whole = int(t);                                    // toward zero: t - whole in (-1, 0]
    const float f = t - float(whole);
    // 2^f on (-1, 0]: the Taylor series of e^(f ln 2), to the 7th power.
    float p = 1.5252733804059841e-05f;
    p = p * f + 1.5403530393381609e-04f;
    p = p * f + 1.3333558146428443e-03f;
    p = p * f + 9.6181291076284772e-03f;
    p = p * f + 5.5504108664821580e-02f;
    p = p * f + 2.4022650695910071e-01f;
    p = p * f + 6.9314718055994531e-01f;
    p = p * f + 1.0f;
    return p * std::bit_cast<float>(std::uint32_t(whole + 127) << 23);
}

// Folds n values into `identity` with `op` in eight independent lanes, so the loop is not one
// long dependency chain.
template <typename Op>
float reduceLanes(const float* values, std::size_t n, float identity, Op op)
{
    float lanes[8];
    std::fill(std::begin(lanes), std::end(lanes), identity);
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8)
        for (int l = 0; l < 8; ++l)
            lanes[l] = op(lanes[l], values[j + std::size_t(l)]);
    for (; j < n; ++j)
        lanes[0] = op(lanes[0], values[j]);
    float result = identity;
    for (float lane : lanes)
        result = op(result, lane);
    return result;
}

void resize(std::vector<float>& buffer, std::size_t size)
{
    if (buffer.size() < size)
        buffer.resize(size);
}

} // namespace

struct Gemma4VisionTower::Scratch {
    std::vector<float> x, normed, q, k, v, mixed, gate, up, delta;
    std::vector<float> cosColumn, sinColumn, cosRow, sinRow; // [tokens][headDim / 4]
    std::vector<float> keys, valuesT;                         // per head [tokens][headDim], [headDim][tokens]
    Projector projector;
};

Gemma4VisionTower::Gemma4VisionTower(const TensorStore& tensors, const Gemma4VisionConfig& config,
                                     QuantizationLookup quantization, ActivationPrecision precision)
    : m_config(config)
    , m_precision(precision)
{
    const Gemma4VisionConfig& c = m_config;
    // A layer is quantized when the folder holds its scales: the conversion leaves layers whose
    // input width does not divide by the group size in their original type.
    auto linear = [&](const std::string& module, int rows, int cols) {
        std::optional<QuantizationSettings> settings;
        if (tensors.find(module + ".scales")) {
            if (quantization)
                settings = quantization(module);
            if (!settings)
                throw EngineError("tensor " + module + ".scales is present but the config has no \"quantization\" for it");
        }
        return WeightMatrix::load(tensors, module, rows, cols, settings);
    };

    const int patchValues = 3 * c.patchSize * c.patchSize;
    const int width = c.headCount * c.headDim;
    m_patchProjection = linear("vision_tower.patch_embedder.input_proj", c.hiddenSize, patchValues);
    {
        const std::string name = "vision_tower.patch_embedder.position_embedding_table";
        m_positionTable = &tensors.require(name);
        const std::vector<std::int64_t> shape{2, c.positionTableSize, c.hiddenSize};
        if (!isFloatType(m_positionTable->dtype) || m_positionTable->shape != shape)
            throw EngineError("tensor " + name + " is " + std::string(dtypeName(m_positionTable->dtype)) + " " +
                              m_positionTable->shapeText() + ", expected a float tensor [2, " +
                              std::to_string(c.positionTableSize) + ", " + std::to_string(c.hiddenSize) + "]");
    }
    for (int i = 0; i < c.layerCount; ++i) {
        const std::string p = "vision_tower.encoder.layers." + std::to_string(i) + ".";
        Layer layer;
        layer.q = linear(p + "self_attn.q_proj.linear", width, c.hiddenSize);
        layer.k = linear(p + "self_attn.k_proj.linear", width, c.hiddenSize);
        layer.v = linear(p + "self_attn.v_proj.linear", width, c.hiddenSize);
        layer.o = linear(p + "self_attn.o_proj.linear", c.hiddenSize, width);
        layer.qNorm = loadVector(tensors, p + "self_attn.q_norm.weight", c.headDim);
        layer.kNorm = loadVector(tensors, p + "self_attn.k_norm.weight", c.headDim);
        layer.gate = linear(p + "mlp.gate_proj.linear", c.intermediateSize, c.hiddenSize);
        layer.up = linear(p + "mlp.up_proj.linear", c.intermediateSize, c.hiddenSize);
        layer.down = linear(p + "mlp.down_proj.linear", c.hiddenSize, c.intermediateSize);
        layer.inputNorm = loadVector(tensors, p + "input_layernorm.weight", c.hiddenSize);
        layer.postAttentionNorm = loadVector(tensors, p + "post_attention_layernorm.weight", c.hiddenSize);
        layer.preFeedForwardNorm = loadVector(tensors, p + "pre_feedforward_layernorm.weight", c.hiddenSize);
        layer.postFeedForwardNorm = loadVector(tensors, p + "post_feedforward_layernorm.weight", c.hiddenSize);
        m_layers.push_back(std::move(layer));
    }
    if (c.standardize) {
        m_standardBias = loadVector(tensors, "vision_tower.std_bias", c.hiddenSize);
        m_standardScale = loadVector(tensors, "vision_tower.std_scale", c.hiddenSize);
    }
    m_projection = linear("embed_vision.embedding_projection", c.textHiddenSize, c.hiddenSize);
}

ImageEmbeddings Gemma4VisionTower::encode(const Gemma4Pixels& pixels, ThreadPool& pool, const KernelTable& kern) const
{
    const Gemma4VisionConfig& c = m_config;
    const int p = c.patchSize, k = c.poolingKernelSize, hidden = c.hiddenSize;
    const int side = p * k;
    if (pixels.size.height < side || pixels.size.width < side || pixels.size.height % side != 0 ||
        pixels.size.width % side != 0 ||
        pixels.planes.size() != std::size_t(3) * pixels.size.height * pixels.size.width)
        throw EngineError("the image of " + std::to_string(pixels.size.width) + " x " +
                          std::to_string(pixels.size.height) + " pixels is not a whole number of " +
                          std::to_string(side) + "-pixel pooling windows");
    const int rows = pixels.size.height / p, columns = pixels.size.width / p;
    if (rows >= c.positionTableSize || columns >= c.positionTableSize)
        throw EngineError("the image's patch grid of " + std::to_string(columns) + " x " + std::to_string(rows) +
                          " exceeds the " + std::to_string(c.positionTableSize) + " positions of the vision tower");
    const int tokens = rows * columns;
    Scratch s;
    s.projector.setPrecision(m_precision);

    // Patches: row-major over the grid, each flattened as patch row, patch column, channel, with
    // pixel values mapped to [-1, 1].
    const int patchValues = 3 * p * p;
    std::vector<float> patches(std::size_t(tokens) * patchValues);
    const std::size_t area = std::size_t(pixels.size.height) * pixels.size.width;
    pool.parallelFor(std::size_t(tokens), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const int top = int(t) / columns * p, left = int(t) % columns * p;
            float* out = patches.data() + t * patchValues;
            for (int y = 0; y < p; ++y)
                for (int x = 0; x < p; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        *out++ = 2.0f * (pixels.planes[ch * area + std::size_t(top + y) * pixels.size.width + left + x] - 0.5f);
        }
    });
    s.x.resize(std::size_t(tokens) * hidden);
    const Projection embed{&m_patchProjection, nullptr, s.x.data(), std::size_t(hidden)};
    s.projector.run(pool, kern, patches.data(), tokens, std::size_t(patchValues), std::span(&embed, 1));
    patches = {};
    pool.parallelFor(std::size_t(tokens), 16, [&](std::size_t begin, std::size_t end) {
        const std::size_t rowBytes = std::size_t(hidden) * dtypeSize(m_positionTable->dtype);
        for (std::size_t t = begin; t < end; ++t) {
            float* x = s.x.data() + t * hidden;
            const std::byte* byColumn = m_positionTable->data + std::size_t(int(t) % columns) * rowBytes;
            const std::byte* byRow = m_positionTable->data + (std::size_t(c.positionTableSize) + int(t) / columns) * rowBytes;
            for (int i = 0; i < hidden; ++i)
                x[i] += loadAsFloat(byColumn, m_positionTable->dtype, std::size_t(i)) +
                        loadAsFloat(byRow, m_positionTable->dtype, std::size_t(i));
        }
    });

    // Rotary angles: the first half of each head turns with the patch column, the second with the row.
    const int quarter = c.headDim / 4;
    for (auto* table : {&s.cosColumn, &s.sinColumn, &s.cosRow, &s.sinRow})
        table->resize(std::size_t(tokens) * quarter);
    for (int t = 0; t < tokens; ++t) {
        for (int i = 0; i < quarter; ++i) {
            const double frequency = std::pow(c.ropeTheta, -2.0 * i / (c.headDim / 2));
            const double column = (t % columns) * frequency, row = (t / columns) * frequency;
            s.cosColumn[std::size_t(t) * quarter + i] = float(std::cos(column));
            s.sinColumn[std::size_t(t) * quarter + i] = float(std::sin(column));
            s.cosRow[std::size_t(t) * quarter + i] = float(std::cos(row));
            s.sinRow[std::size_t(t) * quarter + i] = float(std::sin(row));
        }
    }

    for (const Layer& layer : m_layers)
        runLayer(layer, s, tokens, pool, kern);

    // Average pooling over k × k windows, scaled by sqrt(hidden), then standardised.
    const int pooledColumns = columns / k;
    const int softTokens = (rows / k) * pooledColumns;
    std::vector<float> pooled(std::size_t(softTokens) * hidden, 0.0f);
    const float poolScale = float(std::sqrt(double(hidden)) / (k * k));
    pool.parallelFor(std::size_t(softTokens), 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t o = begin; o < end; ++o) {
            float* out = pooled.data() + o * hidden;
            const int top = int(o) / pooledColumns * k, left = int(o) % pooledColumns * k;
            for (int y = top; y < top + k; ++y)
                for (int x = left; x < left + k; ++x)
                    kern.axpy(1.0f, s.x.data() + (std::size_t(y) * columns + x) * hidden, out, std::size_t(hidden));
            for (int i = 0; i < hidden; ++i) {
                out[i] *= poolScale;
                if (c.standardize)
                    out[i] = (out[i] - m_standardBias[std::size_t(i)]) * m_standardScale[std::size_t(i)];
            }
            rmsNorm(out, nullptr, hidden, c.rmsNormEps, out);
        }
    });
    ImageEmbeddings out;
    out.gridH = rows;
    out.gridW = columns;
    out.tokens = softTokens;
    out.width = c.textHiddenSize;
    out.rows.resize(std::size_t(softTokens) * c.textHiddenSize);
    const Projection project{&m_projection, nullptr, out.rows.data(), std::size_t(c.textHiddenSize)};
    s.projector.run(pool, kern, pooled.data(), softTokens, std::size_t(hidden), std::span(&project, 1));
    return out;
}

void Gemma4VisionTower::runLayer(const Layer& layer, Scratch& s, int tokens, ThreadPool& pool,
                                 const KernelTable& kern) const
{
    const Gemma4VisionConfig& c = m_config;
    const int hidden = c.hiddenSize, width = c.headCount * c.headDim, inter = c.intermediateSize;
    const std::size_t n = std::size_t(tokens);
    resize(s.normed, n * hidden);
    resize(s.delta, n * hidden);
    resize(s.q, n * width);
    resize(s.k, n * width);
    resize(s.v, n * width);
    resize(s.mixed, n * width);

    auto normRows = [&](const float* in, std::size_t ldIn, const std::vector<float>& weight, float* out) {
        pool.parallelFor(n, 32, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t)
                rmsNorm(in + t * ldIn, weight.data(), hidden, c.rmsNormEps, out + t * hidden);
        });
    };
    auto addNormed = [&](const std::vector<float>& weight) {
        pool.parallelFor(n, 32, [&](std::size_t begin, std::size_t end) {
            std::vector<float> row(static_cast<std::size_t>(hidden));
            for (std::size_t t = begin; t < end; ++t) {
                rmsNorm(s.delta.data() + t * hidden, weight.data(), hidden, c.rmsNormEps, row.data());
                kern.axpy(1.0f, row.data(), s.x.data() + t * hidden, std::size_t(hidden));
            }
        });
    };

    normRows(s.x.data(), std::size_t(hidden), layer.inputNorm, s.normed.data());
    const Projection qkv[] = {{&layer.q, nullptr, s.q.data(), std::size_t(width)},
                              {&layer.k, nullptr, s.k.data(), std::size_t(width)},
                              {&layer.v, nullptr, s.v.data(), std::size_t(width)}};
    s.projector.run(pool, kern, s.normed.data(), tokens, std::size_t(hidden), qkv);

    // Per head: q and k normalised with their weights and rotated, v normalised without a weight.
    const int quarter = c.headDim / 4;
    pool.parallelFor(n, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            for (int h = 0; h < c.headCount; ++h) {
                const std::size_t offset = t * width + std::size_t(h) * c.headDim;
                rmsNorm(s.q.data() + offset, layer.qNorm.data(), c.headDim, 1e-6, s.q.data() + offset);
                rmsNorm(s.k.data() + offset, layer.kNorm.data(), c.headDim, 1e-6, s.k.data() + offset);
                rmsNorm(s.v.data() + offset, nullptr, c.headDim, 1e-6, s.v.data() + offset);
                for (float* head : {s.q.data() + offset, s.k.data() + offset}) {
                    for (int axis = 0; axis < 2; ++axis) {
                        const float* cosTable = (axis == 0 ? s.cosColumn : s.cosRow).data() + t * quarter;
                        const float* sinTable = (axis == 0 ? s.sinColumn : s.sinRow).data() + t * quarter;
                        float* part = head + axis * 2 * quarter;
                        for (int i = 0; i < quarter; ++i) {
                            const float a = part[i], b = part[i + quarter];
                            part[i] = a * cosTable[i] - b * sinTable[i];
                            part[i + quarter] = b * cosTable[i] + a * sinTable[i];
                        }
                    }
                }
            }
        }
    });

    attention(s, tokens, pool, kern);
    const Projection output{&layer.o, nullptr, s.delta.data(), std::size_t(hidden)};
    s.projector.run(pool, kern, s.mixed.data(), tokens, std::size_t(width), std::span(&output, 1));
    addNormed(layer.postAttentionNorm);

    normRows(s.x.data(), std::size_t(hidden), layer.preFeedForwardNorm, s.normed.data());
    resize(s.gate, n * inter);
    resize(s.up, n * inter);
    const Projection gateUp[] = {{&layer.gate, nullptr, s.gate.data(), std::size_t(inter)},
                                 {&layer.up, nullptr, s.up.data(), std::size_t(inter)}};
    s.projector.run(pool, kern, s.normed.data(), tokens, std::size_t(hidden), gateUp);
    pool.parallelFor(n, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin * inter; i < end * inter; ++i)
            s.gate[i] = geluTanh(s.gate[i]) * s.up[i];
    });
    const Projection down{&layer.down, nullptr, s.delta.data(), std::size_t(hidden)};
    s.projector.run(pool, kern, s.gate.data(), tokens, std::size_t(inter), std::span(&down, 1));
    addNormed(layer.postFeedForwardNorm);
}

// Bidirectional attention of every patch over every patch, scale 1, one head at a time: the
// head's keys and transposed values are gathered once, then blocks of queries take their scores
// and outputs as two dense products.
void Gemma4VisionTower::attention(Scratch& s, int tokens, ThreadPool& pool, const KernelTable& kern) const
{
    const Gemma4VisionConfig& c = m_config;
    const int d = c.headDim, width = c.headCount * d;
    const std::size_t n = std::size_t(tokens);
    constexpr int kQueryBlock = 16;
    resize(s.keys, n * d);
    resize(s.valuesT, n * d);
    for (int h = 0; h < c.headCount; ++h) {
        pool.parallelFor(n, 64, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                const float* key = s.k.data() + t * width + std::size_t(h) * d;
                const float* value = s.v.data() + t * width + std::size_t(h) * d;
                std::copy(key, key + d, s.keys.data() + t * d);
                for (int i = 0; i < d; ++i)
                    s.valuesT[std::size_t(i) * n + t] = value[i];
            }
        });
        const DenseMatrix keys{tokens, d, DType::F32, reinterpret_cast<const std::byte*>(s.keys.data())};
        const DenseMatrix valuesT{d, tokens, DType::F32, reinterpret_cast<const std::byte*>(s.valuesT.data())};
        const std::size_t blocks = (n + kQueryBlock - 1) / kQueryBlock;
        pool.parallelFor(blocks, 1, [&](std::size_t begin, std::size_t end) {
            std::vector<float> scores(std::size_t(kQueryBlock) * n);
            for (std::size_t b = begin; b < end; ++b) {
                const int first = int(b) * kQueryBlock;
                const int count = std::min(kQueryBlock, tokens - first);
                const float* q = s.q.data() + std::size_t(first) * width + std::size_t(h) * d;
                kern.denseMatmul(keys, q, count, std::size_t(width), 0, tokens, scores.data(), n);
                for (int r = 0; r < count; ++r) {
                    float* row = scores.data() + std::size_t(r) * n;
                    const float top = reduceLanes(row, n, -INFINITY, [](float a, float b) { return std::max(a, b); });
                    for (std::size_t j = 0; j < n; ++j)
                        row[j] = expNonPositive(row[j] - top);
                    const float inverse = 1.0f / reduceLanes(row, n, 0.0f, [](float a, float b) { return a + b; });
                    for (std::size_t j = 0; j < n; ++j)
                        row[j] *= inverse;
                }
                kern.denseMatmul(valuesT, scores.data(), count, n, 0, d,
                                 s.mixed.data() + std::size_t(first) * width + std::size_t(h) * d, std::size_t(width));
            }
        });
    }
}

Gemma4VisionFolder Gemma4VisionFolder::open(const std::filesystem::path& folder, ActivationPrecision precision)
{
    const auto configFile = folder / "config.json";
    const auto json = readJsonFile(configFile);
    const auto config = Gemma4VisionConfig::fromJson(json, configFile.string());
    Gemma4VisionFolder out;
    out.imageConfig = Gemma4ImageConfig::fromFolder(folder);
    config.checkImageConfig(out.imageConfig, folder.string());
    out.tensors = std::make_unique<TensorStore>(folder);
    out.tower = std::make_unique<Gemma4VisionTower>(*out.tensors, config, quantizationLookup(json, configFile.string()),
                                                    precision);
    return out;
}

ImageEmbeddings Gemma4VisionFolder::encode(std::span<const std::uint8_t> rgb, ImageSize size, ThreadPool& pool) const
{
    return tower->encode(preprocessGemma4Image(rgb, size, imageConfig), pool);
}

} // namespace qm::engine
