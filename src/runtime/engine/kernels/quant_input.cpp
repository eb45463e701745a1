#include "runtime/engine/kernels/quant_input.h"

namespace qm::engine {

QuantInput QuantInputBuffer::prepare(const float *x, int tokens, int cols, std::size_t ldx, int groupSize)
{
    const int groups = cols / groupSize;
    m_nibbleOrder.resize(static_cast<std::size_t>(tokens) * cols);
    m_groupSums.resize(static_cast<std::size_t>(tokens) * groups);
    for (int t = 0; t < tokens; ++t) {
        const float *row = x + t * ldx;
        float *ordered = m_nibbleOrder.data() + static_cast<std::size_t>(t) * cols;
        for (int chunk = 0; chunk < cols; chunk += kNibbleChunk) {
            for (int i = 0; i < kNibbleChunk / 2; ++i) {
                ordered[chunk + i] = row[chunk + 2 * i];
                ordered[chunk + kNibbleChunk / 2 + i] = row[chunk + 2 * i + 1];
            }
        }
        float *sums = m_groupSums.data() + static_cast<std::size_t>(t) * groups;
        for (int g = 0; g < groups; ++g) {
            float sum = 0.0f;
            for (int j = g * groupSize; j < (g + 1) * groupSize; ++j)
                sum += row[j];
            sums[g] = sum;
        }
    }
    const float *wordOrder = nullptr;
    if (tokens == 1) {
        const int blocks = (cols + kWordBlock - 1) / kWordBlock;
        m_wordOrder.assign(static_cast<std::size_t>(blocks) * kWordBlock, 0.0f);
        for (int c = 0; c < cols; ++c) {
            const int inBlock = c % kWordBlock;
            m_wordOrder[c - inBlock + 16 * (inBlock % 8) + inBlock / 8] = x[c];
        }
        wordOrder = m_wordOrder.data();
    }
    return QuantInput{tokens, cols, groupSize, x, ldx, m_nibbleOrder.data(), m_groupSums.data(), wordOrder};
}

} // namespace qm::engine
