#pragma once

#include <span>
#include <vector>

namespace qm::engine {

// A piece of one expert slot's product: its output rows [rowBegin, rowEnd) for all of the slot's
// tokens.
struct SlotRows
{
    int slot = 0;
    int rowBegin = 0;
    int rowEnd = 0;
};

// Splits the products of a step's expert slots (slot s holds the tokens slotFirstRow[s] ..
// slotFirstRow[s + 1] - 1, each product has `rows` output rows) into pool units of about equal
// work (tokens x rows), about `unitsPerThread` per thread's share: a slot with many tokens is cut
// into row ranges, a slot with few is one unit. Ranges are whole multiples of the GEMM's row block
// (gemmRowBlock, KernelTable::int8GemmRowBlock) for slots it takes (kInt8GemmMinTokens tokens or
// more), of 8 rows otherwise; only a slot's last range may be shorter. Slots without tokens get no unit. Largest units first, so that no large
// one is left for the end of the loop while the other threads wait.
std::vector<SlotRows> balancedSlotRows(std::span<const int> slotFirstRow, int rows, int threads, int gemmRowBlock,
                                       int unitsPerThread = 8);

} // namespace qm::engine
