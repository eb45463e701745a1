#include "runtime/engine/model/unit_arrivals.h"

namespace qm::engine {

void UnitArrivals::expect(int cols, int unit)
{
    unit = std::max(1, unit);
    const int units = (std::max(0, cols) + unit - 1) / unit;
    if (units > m_units) {
        m_counts = std::make_unique<Count[]>(units);
        m_units = units;
    } else if (m_pending) {
        for (int u = 0; u < m_units; ++u)
            m_counts[u].columns.store(0, std::memory_order_relaxed);
    }
    m_cols = cols;
    m_unit = unit;
    m_pending = true;
}

} // namespace qm::engine
