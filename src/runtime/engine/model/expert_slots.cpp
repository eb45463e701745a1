/*
 * Plans how the expert products of a step are shared among threads: it derives a target amount of
 * work per unit, cuts each slot's rows to fit it, then orders the units by work.
 */
#include "runtime/engine/model/expert_slots.h"

#include "runtime/engine/kernels/kernel_types.h"

#include <algorithm>
#include <cstdint>

namespace qm::engine {

std::vector<SlotRows> balancedSlotRows(std::span<const int> slotFirstRow, int rows, int threads, int gemmRowBlock,
                                       int unitsPerThread)
{
    std::vector<SlotRows> units;
    if (slotFirstRow.size() < 2 || rows <= 0)
        return units;
    const int slots = static_cast<int>(slotFirstRow.size()) - 1;
    const std::int64_t totalTokens = slotFirstRow[slots] - slotFirstRow[0];
    // Slots of 100 and 4 tokens with 64 rows, 2 threads and 8 units each give 104 * 64 / 16 = 416.
    // The floor of 1 keeps the later division valid.
    const std::int64_t target =
        std::max<std::int64_t>(1, totalTokens * rows / std::max(1, threads * unitsPerThread));
    for (int slot = 0; slot < slots; ++slot) {
        const std::int64_t tokens = slotFirstRow[slot + 1] - slotFirstRow[slot];
        if (tokens <= 0)
            continue;
        const int rowUnit = tokens >= kInt8GemmMinTokens ? gemmRowBlock : 8;
        const std::int64_t pieces = std::max<std::int64_t>(1, (tokens * rows + target - 1) / target);
        const int perPiece = static_cast<int>((rows + pieces - 1) / pieces);
        // In that example slot 0 plans 16 pieces of 4 rows, which a row unit of 8 widens to 8
        // units of 8.
        const int chunk = std::min(rows, (perPiece + rowUnit - 1) / rowUnit * rowUnit);
        for (int begin = 0; begin < rows; begin += chunk)
            units.push_back({slot, begin, std::min(rows, begin + chunk)});
    }
    const auto work = [&](const SlotRows &u) {
        return static_cast<std::int64_t>(slotFirstRow[u.slot + 1] - slotFirstRow[u.slot]) * (u.rowEnd - u.rowBegin);
    };
    std::stable_sort(units.begin(), units.end(), [&](const SlotRows &a, const SlotRows &b) { return work(a) > work(b); });
    return units;
}

} // namespace qm::engine
