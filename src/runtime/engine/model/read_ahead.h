#pragma once

#include "runtime/engine/model/weight_matrix.h"
#include "runtime/engine/thread_pool.h"

#include <array>
#include <span>

namespace qm::engine {

// The memory one participant of a decoded token's loop reads first, in reading order, for
// ThreadPool::setReadAhead: at most ThreadPool::kMaxReadAheads ranges; ranges past that are
// dropped.
class ReadAheadList
{
public:
    void add(const void *data, std::size_t bytes);
    // Rows [begin, end) of w as a product reads them: codes, then group scales and biases (or
    // the plain weights).
    void addRows(const WeightMatrix &w, int begin, int end);
    std::span<const ThreadPool::ReadAhead> ranges() const { return {m_ranges.data(), m_count}; }

private:
    std::array<ThreadPool::ReadAhead, ThreadPool::kMaxReadAheads> m_ranges{};
    std::size_t m_count = 0;
};

// Bytes a product reads per row of w.
std::size_t bytesPerRow(const WeightMatrix &w);

} // namespace qm::engine
