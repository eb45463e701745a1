#include "runtime/engine/model/projection.h"

#include <algorithm>

namespace qm::engine {

void Projector::run(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
                    std::span<const Projection> projections)
{
    // Prepare the input once per distinct quantization group size.
    std::vector<QuantInput> inputs(projections.size());
    std::vector<std::pair<int, QuantInput>> prepared;
    for (std::size_t i = 0; i < projections.size(); ++i) {
        const int group = projections[i].weight->groupSize();
        if (group == 0)
            continue;
        auto it = std::find_if(prepared.begin(), prepared.end(), [&](const auto &p) { return p.first == group; });
        if (it == prepared.end()) {
            if (m_buffers.size() <= prepared.size())
                m_buffers.emplace_back();
            const QuantInput in = m_buffers[prepared.size()].prepare(x, tokens, projections[i].weight->cols(), ldx, group);
            prepared.emplace_back(group, in);
            it = prepared.end() - 1;
        }
        inputs[i] = it->second;
    }

    std::vector<int> firstRow(projections.size() + 1, 0);
    for (std::size_t i = 0; i < projections.size(); ++i)
        firstRow[i + 1] = firstRow[i] + projections[i].weight->rows();
    const int totalRows = firstRow.back();
    // About four chunks per thread, in multiples of 8 rows.
    const int perChunk = totalRows / (pool.size() * 4);
    const std::size_t grain = std::max(8, (perChunk + 7) / 8 * 8);

    pool.parallelFor(static_cast<std::size_t>(totalRows), grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = 0; i < projections.size(); ++i) {
            const int lo = std::max(static_cast<int>(begin), firstRow[i]) - firstRow[i];
            const int hi = std::min(static_cast<int>(end), firstRow[i + 1]) - firstRow[i];
            if (lo >= hi)
                continue;
            const Projection &p = projections[i];
            p.weight->multiply(kernels, x, tokens, ldx, inputs[i], lo, hi, p.out, p.ldOut);
            if (p.bias) {
                for (int t = 0; t < tokens; ++t) {
                    float *row = p.out + t * p.ldOut;
                    for (int r = lo; r < hi; ++r)
                        row[r] += (*p.bias)[r];
                }
            }
        }
    });
}

} // namespace qm::engine
