#include "runtime/engine/model/read_ahead.h"

namespace qm::engine {

void ReadAheadList::add(const void *data, std::size_t bytes)
{
    if (bytes > 0 && m_count < m_ranges.size())
        m_ranges[m_count++] = ThreadPool::ReadAhead{data, bytes};
}

void ReadAheadList::addRows(const WeightMatrix &w, int begin, int end)
{
    if (end <= begin)
        return;
    const auto first = static_cast<std::size_t>(begin);
    const auto count = static_cast<std::size_t>(end - begin);
    if (const QuantMatrix *q = w.quantMatrix()) {
        const std::size_t codes = q->rowCodeBytes();
        const std::size_t groups = static_cast<std::size_t>(q->groupsPerRow()) * dtypeSize(q->scaleType);
        add(q->codes + first * codes, count * codes);
        add(q->scales + first * groups, count * groups);
        add(q->biases + first * groups, count * groups);
        return;
    }
    const DenseMatrix *d = w.denseMatrix();
    const std::size_t row = static_cast<std::size_t>(d->cols) * dtypeSize(d->type);
    add(d->data + first * row, count * row);
}

std::size_t bytesPerRow(const WeightMatrix &w)
{
    return w.rows() > 0 ? w.byteSize() / static_cast<std::size_t>(w.rows()) : 0;
}

} // namespace qm::engine
