#pragma once

#include <algorithm>
#include <atomic>
#include <memory>

namespace qm::engine {

// Counts the columns a pool loop's chunks write per unit of consecutive columns, so that the chunk
// that completes a unit (on whichever thread) can work on it while it is still in that thread's
// caches. A unit that lies inside one chunk's range is complete at once and never touches a
// counter; a unit split between chunks is completed by the last of them. Counters go back to
// zero with their unit's completion, so nothing needs clearing between loops that ended well.
class UnitArrivals
{
public:
    // Before the loop that writes columns [0, cols) in units of `unit` columns (the last may be
    // shorter). Clears what a loop that did not finish (it threw) left behind.
    void expect(int cols, int unit);
    // The loop has ended with every column written: the next expect() needs no clearing.
    void finished() { m_pending = false; }
    int cols() const { return m_cols; }
    int unit() const { return m_unit; }

    // Columns [begin, end) are written (each column by one call of the loop). Calls
    // complete(first, last) for the columns of the units this call completes, consecutive units
    // as one range. Safe to call from every thread of the loop at once.
    template<class Complete>
    void arrived(int begin, int end, Complete &&complete)
    {
        int pendingBegin = -1;
        int pendingEnd = -1;
        for (int u = begin / m_unit; u * m_unit < end; ++u) {
            const int first = u * m_unit;
            const int last = std::min(m_cols, first + m_unit);
            if (begin > first || end < last) {
                const int count = std::min(end, last) - std::max(begin, first);
                // The call that completes the unit sees the others' columns (acquire) and resets it.
                if (m_counts[u].columns.fetch_add(count, std::memory_order_acq_rel) + count != last - first)
                    continue;
                m_counts[u].columns.store(0, std::memory_order_relaxed);
            }
            if (pendingEnd != first) {
                if (pendingBegin >= 0)
                    complete(pendingBegin, pendingEnd);
                pendingBegin = first;
            }
            pendingEnd = last;
        }
        if (pendingBegin >= 0)
            complete(pendingBegin, pendingEnd);
    }

private:
    struct alignas(64) Count
    {
        std::atomic<int> columns{0};
    };

    int m_cols = 0;
    int m_unit = 1;
    int m_units = 0;
    std::unique_ptr<Count[]> m_counts;
    bool m_pending = false; // the caller's: a loop was expected and has not finished
};

} // namespace qm::engine
