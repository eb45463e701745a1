// How a step's expert slots are cut into pool units: every row of every slot exactly once, row
// ranges the products can take, about equal work, largest first.
#include "runtime/engine/kernels/kernel_types.h"
#include "runtime/engine/model/expert_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>

namespace qm::engine::test {
namespace {

struct SlotCase
{
    const char *name;
    std::vector<int> tokensPerSlot;
    int rows;
    int threads;
};

std::vector<int> firstRows(const std::vector<int> &tokensPerSlot)
{
    std::vector<int> first(1, 0);
    for (const int tokens : tokensPerSlot)
        first.push_back(first.back() + tokens);
    return first;
}

TEST(ExpertSlots, UnitsCoverEveryRowOnceInRangesTheProductsTake)
{
    std::vector<int> oneToSeventeen(17);
    std::iota(oneToSeventeen.begin(), oneToSeventeen.end(), 1);
    const SlotCase cases[] = {
        {"decoded token", {1, 1, 1, 1, 1, 1, 1, 1}, 768, 8},
        {"one to seventeen tokens, rows off the row block", oneToSeventeen, 100, 8},
        {"empty slots between", {0, 40, 0, 3, 0}, 2048, 8},
        {"one slot holding most tokens", {500, 2, 3, 1, 16, 15}, 768, 8},
        {"fewer rows than a row block", {30, 30, 2}, 20, 4},
        {"one thread", {64, 5, 17}, 96, 1},
    };
    // The 256-bit tiles' row block and the 512-bit one.
    for (const int rowBlock : {kInt8GemmRowBlock, 32})
    for (const SlotCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", row block " + std::to_string(rowBlock));
        const std::vector<int> first = firstRows(c.tokensPerSlot);
        const std::vector<SlotRows> units = balancedSlotRows(first, c.rows, c.threads, rowBlock);
        const int slots = static_cast<int>(c.tokensPerSlot.size());
        std::vector<std::vector<int>> covered(slots, std::vector<int>(c.rows, 0));
        for (const SlotRows &u : units) {
            ASSERT_GE(u.slot, 0);
            ASSERT_LT(u.slot, slots);
            ASSERT_LT(u.rowBegin, u.rowEnd);
            ASSERT_LE(u.rowEnd, c.rows);
            const int tokens = c.tokensPerSlot[u.slot];
            const int rowUnit = tokens >= kInt8GemmMinTokens ? rowBlock : 8;
            EXPECT_EQ(u.rowBegin % rowUnit, 0) << "slot " << u.slot;
            if (u.rowEnd != c.rows) {
                EXPECT_EQ(u.rowEnd % rowUnit, 0) << "slot " << u.slot;
            }
            for (int r = u.rowBegin; r < u.rowEnd; ++r)
                ++covered[u.slot][r];
        }
        for (int slot = 0; slot < slots; ++slot) {
            const int expected = c.tokensPerSlot[slot] > 0 ? 1 : 0;
            for (int r = 0; r < c.rows; ++r)
                ASSERT_EQ(covered[slot][r], expected) << "slot " << slot << " row " << r;
        }
        const auto work = [&](const SlotRows &u) {
            return static_cast<std::int64_t>(c.tokensPerSlot[u.slot]) * (u.rowEnd - u.rowBegin);
        };
        EXPECT_TRUE(std::is_sorted(units.begin(), units.end(),
                                   [&](const SlotRows &a, const SlotRows &b) { return work(a) > work(b); }));
    }
}

TEST(ExpertSlots, ASlotWithMostTokensIsCutSoNoUnitHoldsMuchMoreThanItsShare)
{
    // 500 of 537 tokens in one slot: as one unit it would be 93% of the loop's work.
    const std::vector<int> tokensPerSlot = {500, 2, 3, 1, 16, 15};
    const std::vector<int> first = firstRows(tokensPerSlot);
    const int rows = 768;
    const int threads = 8;
    const std::vector<SlotRows> units = balancedSlotRows(first, rows, threads, kInt8GemmRowBlock);
    const std::int64_t total = static_cast<std::int64_t>(first.back()) * rows;
    const std::int64_t share = total / threads;
    for (const SlotRows &u : units) {
        const std::int64_t work = static_cast<std::int64_t>(tokensPerSlot[u.slot]) * (u.rowEnd - u.rowBegin);
        EXPECT_LE(work, share / 2) << "slot " << u.slot << " rows " << u.rowBegin << "-" << u.rowEnd;
    }
    EXPECT_GE(std::count_if(units.begin(), units.end(), [](const SlotRows &u) { return u.slot == 0; }), 2 * threads);
}

TEST(ExpertSlots, NothingToSplitGivesNoUnits)
{
    EXPECT_TRUE(balancedSlotRows(std::vector<int>{0}, 768, 8, kInt8GemmRowBlock).empty());
    EXPECT_TRUE(balancedSlotRows(std::vector<int>{0, 0, 0}, 768, 8, kInt8GemmRowBlock).empty());
    EXPECT_TRUE(balancedSlotRows(std::vector<int>{0, 5}, 0, 8, kInt8GemmRowBlock).empty());
}

} // namespace
} // namespace qm::engine::test
