#pragma once

#include "runtime/engine/huge_page_allocator.h"
#include "runtime/engine/model/expert_routing.h"
#include "runtime/engine/model/kv_cache.h"
#include "runtime/engine/model/projection.h"
#include "runtime/engine/model/row_squares.h"
#include "runtime/engine/model/scratch_floats.h"
#include "runtime/engine/model/unit_arrivals.h"
#include "runtime/engine/model/weight_matrix.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qm::engine {

// Scratch of the sparse expert feed-forward (MoeBlock). A step's (token, choice) pairs become
// rows grouped by expert: slot s is one chosen expert and owns rows [slotFirstRow[s],
// slotFirstRow[s + 1]), one per token that chose it, in token order.
struct ExpertScratch
{
    std::vector<float> routerLogits;   // [tokens][experts]
    std::vector<ExpertChoice> choices; // [tokens][topK]
    std::vector<int> slotExpert;       // the experts chosen in this step, ascending
    std::vector<int> slotFirstRow;     // slots + 1 entries
    std::vector<int> rowOfChoice;      // [tokens][topK]
    std::vector<int> tokenOfRow;
    ScratchFloats input;  // [rows][hidden]: each row's token (several tokens with float inputs only)
    ScratchFloats gate;   // [rows][expert intermediate]
    ScratchFloats up;
    ScratchFloats output; // [rows][hidden]
    // Several tokens with int8 inputs: every token's row quantized once per group size (up's only
    // when it differs from gate's), whose codes the slots copy.
    QuantInputBuffer tokenCodes;
    QuantInputBuffer upTokenCodes;
    std::vector<QuantInputBuffer> gateBuffers; // per slot
    std::vector<QuantInputBuffer> upBuffers;   // per slot, when up's group size differs from gate's
    std::vector<QuantInputBuffer> downBuffers; // per slot
    std::vector<QuantInput> gateInputs;
    std::vector<QuantInput> upInputs;
    std::vector<QuantInput> downInputs;
};

// Scratch memory of one forward pass; reused between calls, grows with the token count.
struct ForwardScratch
{
    HugePageVector<float> x;       // residual stream [tokens][hidden]
    HugePageVector<float> normed;  // [tokens][hidden]
    HugePageVector<float> q;       // [tokens][heads * headDim]
    HugePageVector<float> mixed;   // attention output [tokens][heads * headDim]
    std::vector<float> partial; // attention over position blocks: per unit and head max, sum, output
    std::vector<std::atomic<int>> blockUnitsLeft; // per key-value head: its units still running (only grows)
    HugePageVector<float> gate;    // [tokens][intermediate]
    HugePageVector<float> up;      // [tokens][intermediate]
    HugePageVector<float> delta;   // block output added to x [tokens][hidden]
    std::vector<float> cos;     // rotary angles [tokens][headDim / 2]
    std::vector<float> sin;
    std::vector<float> keys;    // new keys and values before they go to a ring cache [tokens][kvDim]
    std::vector<float> values;
    HugePageVector<float> branch;  // a second feed-forward branch's output [tokens][hidden]
    ExpertScratch experts;
    Projector projector;
    QuantInputBuffer downInput; // a decoded token's feed-forward activations, quantized by the gate/up loop
    UnitArrivals downArrivals;  // the activations' columns written per unit of downInput's quantization
    UnitArrivals keyArrivals;   // a decoded token's new key row written per head, by the q/k/v loop
    // A decoded token's normed and quantized input, made by the threads of the loop that takes it.
    std::unique_ptr<SharedRowInput> rowInput = std::make_unique<SharedRowInput>();
    // The sums of squares of x's norm blocks, made by the decoded token's loop that last added to x.
    RowSquares rowSquares;
    // The most likely token of the step's last logits row (lowest id on ties) when the output
    // head found it while computing the row, else -1.
    std::int32_t topToken = -1;
};

// Everything a block needs to run one step over `tokens` new positions starting at `start`.
struct StepContext
{
    ThreadPool &pool;
    const KernelTable &kernels;
    ForwardScratch &scratch;
    KvCache &cache;
    int tokens;
    int start;
};

// One layer's attention over the cache: which layer, its head geometry, the score scale, and
// for a sliding-window layer the positions each token sees (0: all earlier ones).
struct AttentionGeometry
{
    int layer = 0;
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    float scale = 1.0f;
    int window = 0;
    // Per token of the step, one past the last position it sees when that is past its own (the
    // tokens of one image seeing each other); nullptr: causal.
    const int *seenEnd = nullptr;
};

// scratch.mixed = softmax(scale q k^T) v over the cached positions, causal, from scratch.q and
// the keys and values of positions [0, start + tokens) in the cache. A step of several tokens
// goes to attendPromptTiles (model/prompt_attention.h).
void attendCached(StepContext &step, const AttentionGeometry &geometry);

// What a decoded token's attention does to its new query and key heads before it uses them,
// when the q/k/v loop left them as they came out of the products: the per-head RMS norm (when
// the weights are given) and the rotation by the token's angles.
struct HeadPreparation
{
    const float *cos = nullptr; // headDim / 2 each
    const float *sin = nullptr;
    const std::vector<float> *queryNorm = nullptr; // [headDim] or empty
    const std::vector<float> *keyNorm = nullptr;
    float eps = 0.0f;
};

// The per-head norm (when its weights are given) and rotation of one query or key head.
void prepareHead(float *head, const std::vector<float> *norm, const HeadPreparation &prepare, int headDim);

// attendCached for one token. With `prepare`, each work unit readies the query heads it reads
// itself; the new position's key row must be ready in the cache (AttentionBlock::runToken's
// q/k/v loop readies it).
void attendToken(StepContext &step, const AttentionGeometry &geometry, const HeadPreparation *prepare);
// attendToken without the last step when the positions were split into blocks: returns how many
// query heads mergeTokenHead() must still finish into scratch.mixed (0: none, mixed is done).
int attendTokenUnmerged(StepContext &step, const AttentionGeometry &geometry, const HeadPreparation *prepare);
// Merges query head `head`'s position blocks after attendTokenUnmerged; heads run independently.
void mergeTokenHead(StepContext &step, const AttentionGeometry &geometry, int head);

// Tells the pool which cached rows each thread of attendToken's loop reads first.
void readAheadAttention(StepContext &step, const AttentionGeometry &geometry);

// Prefetches the share of the cached rows that belongs to chunk `chunk` of a loop of `chunks`
// chunks run just before attendToken: the first rows (up to 256 KiB) that the chunk's owner
// thread reads in its attention units, split evenly over the chunks of its share.
void prefetchAttentionSlice(const StepContext &step, const AttentionGeometry &geometry, std::size_t chunk,
                            std::size_t chunks);

// What the block before a decoded token's block (runToken) left ready for it.
struct TokenHandoff
{
    // scratch.rowSquares holds the sums of squares of scratch.x's norm blocks.
    bool normSums = false;
    // The pool was told what the attention loop reads first (AttentionBlock::readAheadAttentionToken).
    bool attentionReadAhead = false;
};

// What varies between the architectures' attention.
struct AttentionOptions
{
    bool qkvBias = false; // q/k/v projections carry biases
    bool qkNorm = false;  // each query and key head is RMS-normalised (q_norm, k_norm) before rotation
};

// Grouped-query self-attention with rotary positions, optional q/k/v biases and q/k norms, and
// the key-value cache: reads scratch.normed, writes scratch.delta.
class AttentionBlock
{
public:
    // prefix: "model.layers.N.self_attn".
    AttentionBlock(const TensorStore &store, const ModelConfig &config, const std::string &prefix, int layer,
                   const AttentionOptions &options);

    void run(StepContext &step) const;
    // A decoded token with int8 inputs, in three pool loops: normed = rmsNorm(x) * norm and its
    // quantization inside the q/k/v loop, the rotations inside the attention's units, and the
    // output added to scratch.x by the output product's chunks. False (nothing done) when the
    // step or the weights do not allow it; run() then takes the step.
    // readAheadNext() tells the pool what the loop after this block's last one reads first. The
    // output product's chunks also sum the squares of the residual row's norm blocks (rowSquares).
    bool runToken(StepContext &step, const std::vector<float> &norm, float eps, FunctionRef<void()> readAheadNext,
                  const TokenHandoff &from = {}) const;
    // Tells the pool what runToken's first loop reads first (ThreadPool::setReadAhead).
    void readAheadToken(ThreadPool &pool) const;
    // Tells the pool which cached rows each thread of runToken's attention loop reads first.
    void readAheadAttentionToken(StepContext &step) const;
    std::size_t byteSize() const;

private:
    // scratch.mixed = softmax(q k^T / sqrt(d)) v over the cached positions, causal.
    void attend(StepContext &step) const;
    AttentionGeometry geometry() const;
    // Token t's rotation angles and this layer's q/k norms.
    HeadPreparation headPreparation(const ForwardScratch &scratch, int token) const;

    int m_layer;
    int m_heads;
    int m_kvHeads;
    int m_headDim;
    float m_normEps;
    WeightMatrix m_q;
    WeightMatrix m_k;
    WeightMatrix m_v;
    WeightMatrix m_o;
    std::vector<float> m_qBias;
    std::vector<float> m_kBias;
    std::vector<float> m_vBias;
    std::vector<float> m_qNorm; // [headDim], empty without q/k norms
    std::vector<float> m_kNorm;
};

// The activation of a gated feed-forward: silu (SwiGLU) or gelu's tanh form (GeGLU).
enum class GatedActivation { Silu, GeluTanh };

// gate[i] = act(gate[i]) * up[i].
void gatedMultiply(GatedActivation activation, float *gate, const float *up, std::size_t n);

// SwiGLU feed-forward: down(silu(gate(x)) * up(x)) (or GeGLU); reads scratch.normed, writes scratch.delta.
class FeedForwardBlock
{
public:
    // prefix: "model.layers.N.mlp".
    FeedForwardBlock(const TensorStore &store, const ModelConfig &config, const std::string &prefix,
                     GatedActivation activation = GatedActivation::Silu);

    void run(StepContext &step) const;
    // A decoded token with int8 inputs: normed = rmsNorm(x) * norm made inside the gate/up loop,
    // down's output added to scratch.x by its chunks. False (nothing done) when the step or the
    // weights do not allow it.
    // readAheadNext() tells the pool what the loop after down's reads first. Down's chunks also
    // sum the squares of the residual row's norm blocks (rowSquares).
    bool runToken(StepContext &step, const std::vector<float> &norm, float eps, FunctionRef<void()> readAheadNext,
                  const TokenHandoff &from = {}) const;
    // Tells the pool what runToken's first loop reads first (ThreadPool::setReadAhead).
    void readAheadToken(ThreadPool &pool) const;
    std::size_t bytesPerToken() const;

private:
    // How the gate/up chunks make down's int8 input from the activations they have computed.
    enum class DownInput {
        None,     // not at all (float inputs)
        Whole,    // a decoded token's chunks of whole units: quantized at once
        Arrivals, // a decoded token's chunks of any rows: each unit by the chunk that completes it
        Rows,     // a prompt step's rows (QuantInputBuffer::columnsReady)
    };
    // The gate/up chunks' step: the activation, then down's int8 input.
    void finishGateUp(StepContext &step, int begin, int end, DownInput downInput) const;
    // Down's input's unit of whole groups (and paired chunks): what a chunk quantizes at once.
    int downInputUnit() const;

    int m_intermediate;
    GatedActivation m_activation;
    WeightMatrix m_gate;
    WeightMatrix m_up;
    WeightMatrix m_down;
};

// A linear layer of the model, loaded with the config's quantization for its path.
WeightMatrix loadLinear(const TensorStore &store, const ModelConfig &config, const std::string &prefix, int rows,
                        int cols);

} // namespace qm::engine
