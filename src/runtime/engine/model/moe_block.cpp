/*
 * Runs a mixture-of-experts feed-forward by regrouping tokens under the experts they chose, so
 * that each chosen expert multiplies its tokens as one batch. run() scores and picks experts, then
 * runExperts() groups the choices, computes gate and up, computes down and sums the results per
 * token. The stages pass data only through the step's ExpertScratch, so each depends on the one
 * before it. A slot is an expert with at least one choice, and its tokens occupy consecutive rows
 * in the gate, up and output buffers.
 */
#include "runtime/engine/model/moe_block.h"

#include "runtime/engine/engine_error.h"
#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/expert_slots.h"
#include "runtime/engine/model/token_rows.h"

#include <algorithm>
#include <cstring>

namespace qm::engine {

namespace {

// One pool loop over the rows [0, rows) of every slot, in units of about equal work
// (balancedSlotRows): fn(slot, rowBegin, rowEnd). `products` counts the products per slot
// row, so that there are about eight products' worth of units per thread.
void forSlotRows(const StepContext &step, std::span<const int> slotFirstRow, int rows, int products,
                 FunctionRef<void(int, int, int)> fn)
{
    // The rows split here are weight rows, that is output columns, not token rows. Units of one
    // slot can run on different threads, so fn must write only columns [rowBegin, rowEnd). The
    // division gives a factor of 4 for the paired gate and up products and 8 for down alone.
    ThreadPool &pool = step.pool;
    const std::vector<SlotRows> units =
        balancedSlotRows(slotFirstRow, rows, pool.size(), step.kernels.int8GemmRowBlock, 8 / products);
    pool.parallelFor(units.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t unit = begin; unit < end; ++unit)
            fn(units[unit].slot, units[unit].rowBegin, units[unit].rowEnd);
    });
}

// Splits [0, count) over the pool when there is enough work, else runs it here.
void forRange(ThreadPool &pool, int count, int grain, FunctionRef<void(std::size_t, std::size_t)> fn)
{
    // A count equal to the grain still runs here: with a grain of 16, 16 items stay on this thread
    // and 17 go to the pool. A count of 0 never calls fn.
    if (count > grain)
        pool.parallelFor(static_cast<std::size_t>(count), static_cast<std::size_t>(grain), fn);
    else if (count > 0)
        fn(0, static_cast<std::size_t>(count));
}

// The input of an expert product as the step's precision wants it (as the Projector does for the
// dense products); called inside pool loops, so the rows are quantized on this thread.
QuantInput prepareFor(const StepContext &step, const WeightMatrix &w, QuantInputBuffer &buffer, const float *x,
                      int tokens, std::size_t ldx)
{
    // A group size of 0 means unquantized weights, which multiply the float rows directly and need
    // no prepared input.
    if (w.groupSize() == 0)
        return QuantInput{};
    if (step.scratch.projector.precision() == ActivationPrecision::Int8)
        return buffer.prepareInt8(step.kernels, x, tokens, w.cols(), ldx, w.groupSize());
    return buffer.prepare(x, tokens, w.cols(), ldx, w.groupSize());
}

} // namespace

// config.experts must be set, because the initializers dereference it without a check.
MoeBlock::MoeBlock(const TensorStore &store, const ModelConfig &config, const std::string &prefix,
                   const MoeOptions &options)
    : m_experts(config.experts->expertCount)
    , m_topK(config.experts->expertsPerToken)
    , m_intermediate(config.experts->expertIntermediateSize)
    , m_normalize(config.experts->normalizeTopK)
    , m_hidden(config.hiddenSize)
    , m_activation(options.activation)
{
    // With an empty path m_router stays unset. run() dereferences it, so such a block may only be
    // used through runExperts() with choices already filled in.
    if (!options.router.empty())
        m_router = loadLinear(store, config, prefix + options.router, m_experts, config.hiddenSize);
    // With the prefix "model.layers.0.mlp" and the default options, the gate is found at
    // "model.layers.0.mlp.switch_mlp.gate_proj". Quantization is looked up per path, so gate, up
    // and down may differ in group size.
    const auto stacked = [&](const std::string &name, int rows, int cols) {
        const std::string path = prefix + options.experts + "." + name;
        return WeightMatrix::loadStacked(store, path, m_experts, rows, cols, config.quantizationFor(path));
    };
    m_gate = stacked("gate_proj", m_intermediate, config.hiddenSize);
    m_up = stacked("up_proj", m_intermediate, config.hiddenSize);
    // Down maps back to the hidden size, so its rows and columns are swapped relative to gate and
    // up.
    m_down = stacked("down_proj", config.hiddenSize, m_intermediate);
}

std::size_t MoeBlock::bytesPerToken() const
{
    // Expert 0 stands for all of them, as the experts of a stack share one shape and quantization.
    return (m_router ? m_router->byteSize() : 0) + m_topK * (m_gate[0].byteSize() + m_up[0].byteSize() + m_down[0].byteSize());
}

void MoeBlock::run(StepContext &step) const
{
    ForwardScratch &s = step.scratch;
    ExpertScratch &e = s.experts;
    const int tokens = step.tokens;
    const int hidden = m_hidden;

    e.routerLogits.resize(static_cast<std::size_t>(tokens) * m_experts);
    const Projection router[] = {{&*m_router, nullptr, e.routerLogits.data(), static_cast<std::size_t>(m_experts)}};
    s.projector.run(step.pool, step.kernels, s.normed.data(), tokens, hidden, router);
    e.choices.resize(static_cast<std::size_t>(tokens) * m_topK);
    // Each range of tokens reads and writes its own part of the two arrays. With 8 experts and a
    // top-k of 2, tokens 2 to 4 use logits [16, 40) and choices [4, 10).
    step.pool.parallelFor(static_cast<std::size_t>(tokens), kTokenRowGrain, [&](std::size_t begin, std::size_t end) {
        routeTokens(std::span(e.routerLogits).subspan(begin * m_experts, (end - begin) * m_experts),
                    static_cast<int>(end - begin), m_experts, m_topK, m_normalize,
                    std::span(e.choices).subspan(begin * m_topK, (end - begin) * m_topK));
    });
    runExperts(step);
}

void MoeBlock::runExperts(StepContext &step) const
{
    group(step);
    runGateUp(step);
    runDown(step);
    combine(step);
}

void MoeBlock::group(StepContext &step) const
{
    ExpertScratch &e = step.scratch.experts;
    const int choices = step.tokens * m_topK;

    // Counting sort of the choices by expert; rows keep token order within an expert.
    std::vector<int> firstRow(m_experts + 1, 0);
    // Counts go one place to the right, so that the running sum below turns them into first rows.
    // With 4 experts, a top-k of 2 and two tokens choosing experts 2, 0 and 2, 1, the counts are
    // 0, 1, 1, 2, 0 and the sums 0, 1, 2, 4, 4.
    for (int c = 0; c < choices; ++c)
        ++firstRow[e.choices[c].expert + 1];
    for (int x = 0; x < m_experts; ++x)
        firstRow[x + 1] += firstRow[x];
    e.slotExpert.clear();
    e.slotFirstRow.clear();
    // An expert nobody chose has equal neighbouring sums and gets no slot, so its weights are not
    // touched. In the example expert 3 is skipped and slots 0, 1 and 2 start at rows 0, 1 and 2.
    for (int x = 0; x < m_experts; ++x) {
        if (firstRow[x + 1] > firstRow[x]) {
            e.slotExpert.push_back(x);
            e.slotFirstRow.push_back(firstRow[x]);
        }
    }
    // The closing entry lets the later stages take a slot's row count as the difference of two
    // neighbours, the last slot included, and read the total from back().
    e.slotFirstRow.push_back(choices);
    e.rowOfChoice.resize(choices);
    e.tokenOfRow.resize(choices);
    std::vector<int> next(firstRow.begin(), firstRow.end() - 1);
    for (int c = 0; c < choices; ++c) {
        // Taking the expert's next free row keeps token order. The example gives rowOfChoice 2, 0,
        // 3, 1 and tokenOfRow 0, 1, 0, 1.
        const int row = next[e.choices[c].expert]++;
        e.rowOfChoice[c] = row;
        e.tokenOfRow[row] = c / m_topK;
    }
}

void MoeBlock::runGateUp(StepContext &step) const
{
    ForwardScratch &s = step.scratch;
    ExpertScratch &e = s.experts;
    const int slots = static_cast<int>(e.slotExpert.size());
    const int hidden = m_hidden;
    const std::size_t width = m_intermediate;
    const std::size_t rows = e.slotFirstRow.back();
    // Sized before reserveDown takes pointers into e.gate; a later resize could move the storage
    // under them.
    e.gate.resize(rows * width);
    e.up.resize(rows * width);
    // The buffer lists only grow, so a step with fewer slots does not destroy buffers a later step
    // can reuse. The input lists match the slot count exactly.
    e.gateBuffers.resize(std::max<std::size_t>(e.gateBuffers.size(), slots));
    e.upBuffers.resize(std::max<std::size_t>(e.upBuffers.size(), slots));
    e.gateInputs.resize(slots);
    e.upInputs.resize(slots);
    e.downBuffers.resize(std::max<std::size_t>(e.downBuffers.size(), slots));
    e.downInputs.resize(slots);
    const bool quantizeDown = downInputFromGateUp(step);
    // Down's int8 input is made by the units that compute its columns (see below).
    const auto reserveDown = [&](std::size_t slot) {
        const int first = e.slotFirstRow[slot];
        // Sets up the int8 input over gate rows that are not computed yet; columnsReady() fills in
        // the codes as the columns are finished.
        e.downInputs[slot] = e.downBuffers[slot].reserveInt8Rows(e.gate.data() + first * width,
                                                                 e.slotFirstRow[slot + 1] - first, m_intermediate,
                                                                 width, m_down[0].groupSize());
    };

    // Inputs prepared once per slot (once in all for a single token: every slot shares it).
    const bool sameGroups = m_gate[0].groupSize() == m_up[0].groupSize();
    // With int8 inputs to quantized experts, each token's row is quantized once and the slots that
    // chose it copy its codes; otherwise the slots gather the float rows and prepare those.
    const bool copyCodes = step.tokens > 1 && s.projector.precision() == ActivationPrecision::Int8 &&
                           m_gate[0].groupSize() > 0 && m_up[0].groupSize() > 0;
    QuantInput gateCodes;
    QuantInput upCodes;
    if (copyCodes) {
        const auto quantizeTokens = [&](QuantInputBuffer &buffer, const WeightMatrix &w) {
            return buffer.quantizeInt8Rows(step.kernels, s.normed.data(), step.tokens, hidden, hidden, w.groupSize(),
                                           step.pool);
        };
        gateCodes = quantizeTokens(e.tokenCodes, m_gate[0]);
        // With equal group sizes the gate's codes serve up as well, which saves a second
        // quantization of the same rows.
        upCodes = sameGroups ? gateCodes : quantizeTokens(e.upTokenCodes, m_up[0]);
    } else if (step.tokens > 1) {
        e.input.resize(rows * hidden);
    }
    const auto slotInput = [&](int slot) -> const float * {
        // With a single token, each slot's input is that token's row, so nothing has to be
        // gathered.
        if (step.tokens == 1)
            return s.normed.data();
        // Null when codes are copied: e.input is not filled in that case, and the products work
        // from the prepared codes.
        return copyCodes ? nullptr : e.input.data() + static_cast<std::size_t>(e.slotFirstRow[slot]) * hidden;
    };
    const auto prepare = [&](std::size_t begin, std::size_t end) {
        for (std::size_t slot = begin; slot < end; ++slot) {
            const int first = e.slotFirstRow[slot];
            const int count = e.slotFirstRow[slot + 1] - first;
            // A single token is left out because prepare() then runs for slot 0 only; the branch
            // below reserves for all its slots.
            if (quantizeDown && step.tokens > 1)
                reserveDown(slot);
            if (copyCodes) {
                const std::span<const int> tokenRows = std::span(e.tokenOfRow).subspan(first, count);
                e.gateInputs[slot] = e.gateBuffers[slot].gatherInt8Rows(gateCodes, tokenRows);
                e.upInputs[slot] =
                    sameGroups ? e.gateInputs[slot] : e.upBuffers[slot].gatherInt8Rows(upCodes, tokenRows);
                continue;
            }
            // Gathers the slot's rows, then quantizes them while they are in the cache.
            if (step.tokens > 1) {
                for (int row = first; row < first + count; ++row)
                    std::memcpy(e.input.data() + static_cast<std::size_t>(row) * hidden,
                                s.normed.data() + static_cast<std::size_t>(e.tokenOfRow[row]) * hidden,
                                hidden * sizeof(float));
            }
            const float *x = slotInput(static_cast<int>(slot));
            e.gateInputs[slot] = prepareFor(step, m_gate[0], e.gateBuffers[slot], x, count, hidden);
            e.upInputs[slot] = sameGroups ? e.gateInputs[slot] : prepareFor(step, m_up[0], e.upBuffers[slot], x, count, hidden);
        }
    };
    // The gate and up inputs are the same for all slots, so slot 0's are made once and copied.
    // Down's inputs differ, being each expert's own gate output, so they are reserved slot by
    // slot.
    if (step.tokens == 1) {
        prepare(0, 1);
        std::fill(e.gateInputs.begin(), e.gateInputs.end(), e.gateInputs[0]);
        std::fill(e.upInputs.begin(), e.upInputs.end(), e.upInputs[0]);
        for (std::size_t slot = 0; quantizeDown && slot < static_cast<std::size_t>(slots); ++slot)
            reserveDown(slot);
    } else {
        forRange(step.pool, slots, 1, prepare);
    }

    // Gate and up are split along the same columns, so one unit has both factors at hand and can
    // combine them without waiting for another thread.
    forSlotRows(step, e.slotFirstRow, m_intermediate, 2, [&](int slot, int rowBegin, int rowEnd) {
        const int first = e.slotFirstRow[slot];
        const int count = e.slotFirstRow[slot + 1] - first;
        const int expert = e.slotExpert[slot];
        const float *x = slotInput(slot);
        float *gate = e.gate.data() + first * width;
        float *up = e.up.data() + first * width;
        m_gate[expert].multiply(step.kernels, x, count, hidden, e.gateInputs[slot], rowBegin, rowEnd, gate, width);
        m_up[expert].multiply(step.kernels, x, count, hidden, e.upInputs[slot], rowBegin, rowEnd, up, width);
        // The product replaces the gate values in place, and runDown() reads its input from there;
        // up is not needed afterwards.
        for (int r = 0; r < count; ++r)
            gatedMultiply(m_activation, gate + r * width + rowBegin, up + r * width + rowBegin, rowEnd - rowBegin);
        // These rows are down's input columns: quantized here, while they are in this thread's
        // caches, by whichever unit completes their groups.
        if (quantizeDown)
            e.downBuffers[slot].columnsReady(step.kernels, rowBegin, rowEnd);
    });
}

bool MoeBlock::downInputFromGateUp(const StepContext &step) const
{
    // Both runGateUp() and runDown() ask this, so that down's inputs are prepared by exactly one
    // of them. Expert 0's group size speaks for the whole stack.
    return step.scratch.projector.precision() == ActivationPrecision::Int8 && m_down[0].groupSize() > 0;
}

void MoeBlock::runDown(StepContext &step) const
{
    ExpertScratch &e = step.scratch.experts;
    const int slots = static_cast<int>(e.slotExpert.size());
    const int hidden = m_hidden;
    const std::size_t width = m_intermediate;
    e.output.resize(static_cast<std::size_t>(e.slotFirstRow.back()) * hidden);
    // Float32 inputs or unquantized experts: prepared here (int8 ones came out of the gate/up loop).
    if (!downInputFromGateUp(step)) {
        // Float gate rows are complete only after the gate/up loop has ended, so whole slots can
        // be prepared here.
        const auto prepare = [&](std::size_t begin, std::size_t end) {
            for (std::size_t slot = begin; slot < end; ++slot) {
                const int count = e.slotFirstRow[slot + 1] - e.slotFirstRow[slot];
                e.downInputs[slot] = prepareFor(step, m_down[0], e.downBuffers[slot],
                                                e.gate.data() + e.slotFirstRow[slot] * width, count, width);
            }
        };
        // A single token's slots are small enough to prepare here rather than in another pool loop.
        if (step.tokens == 1)
            prepare(0, slots);
        else
            forRange(step.pool, slots, 1, prepare);
    }

    forSlotRows(step, e.slotFirstRow, hidden, 1, [&](int slot, int rowBegin, int rowEnd) {
        const int first = e.slotFirstRow[slot];
        const int count = e.slotFirstRow[slot + 1] - first;
        // Reads the slot's combined gate rows and writes count rows of hidden floats. Units of the
        // same slot fill different columns of the same output rows.
        m_down[e.slotExpert[slot]].multiply(step.kernels, e.gate.data() + first * width, count, width,
                                            e.downInputs[slot], rowBegin, rowEnd,
                                            e.output.data() + static_cast<std::size_t>(first) * hidden, hidden);
    });
}

void MoeBlock::combine(StepContext &step) const
{
    ForwardScratch &s = step.scratch;
    const ExpertScratch &e = s.experts;
    const std::size_t hidden = m_hidden;
    // Each token writes only its own delta row, and its experts are added in choice order, so the
    // sum does not depend on how tokens are divided among threads.
    forRange(step.pool, step.tokens, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            float *delta = s.delta.data() + t * hidden;
            // axpy adds to what is there, so the previous contents of delta have to be cleared
            // first.
            std::fill(delta, delta + hidden, 0.0f);
            for (int j = 0; j < m_topK; ++j) {
                // Choices are stored token by token, while outputs are in expert order, and
                // rowOfChoice leads from one to the other. In the example from group(), token 1
                // has choices 2 and 3 and so adds output rows 3 and 1.
                const std::size_t c = t * m_topK + j;
                step.kernels.axpy(e.choices[c].weight, e.output.data() + e.rowOfChoice[c] * hidden, delta, hidden);
            }
        }
    });
}

} // namespace qm::engine
