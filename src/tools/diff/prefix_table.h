#pragma once

#include "tools/diff/diff_core.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::MyersDiff::core {

// Longest common subsequence lengths of every pair of prefixes of a and b, as one bit row per
// line of b (bit-parallel over a). Lines that occur in only one of the lists can never be kept,
// so rows and columns are stored for the other lines only. Not thread-safe while building.
class PrefixTable {
public:
    // Sizes the table; cheap (O(n + m)), nothing of the table itself is built yet.
    PrefixTable(const int* a, int n, const int* b, int m);

    // Memory build() allocates, in bytes.
    std::size_t bytes() const;

    // Rough cost of build() and a backtrack, in steps of the greedy search's inner loop.
    std::size_t work() const;

    // Fills the table; throws Stopped when `stop` answers true.
    void build(const StopCheck& stop);

    // Edit distance (deletes plus inserts) between a[0..x) and b[0..y); needs build().
    int distance(int x, int y) const;

private:
    // Bits of row y before bit x that are set: the positions where the row does not grow.
    int onesBefore(int row, int x) const;

    int m_n = 0;
    int m_m = 0;
    std::vector<int> m_columnOf; // x -> lines of a[0..x) that occur in b
    std::vector<int> m_rowOf;    // y -> lines of b[0..y) that occur in a
    std::vector<int> m_reducedA; // a's lines that occur in b, as match-mask numbers
    std::vector<int> m_reducedB; // b's lines that occur in a, as match-mask numbers
    int m_masks = 0;             // distinct lines that occur in both
    int m_words = 0;             // 64-bit words per row
    std::vector<std::uint64_t> m_bits;  // (rows) x m_words; a clear bit marks a step up of the row
    std::vector<std::uint32_t> m_ones;  // (rows) x (m_words + 1): set bits before each word
};

// The same script as traceSearch gives, for any lists, read from the table: the furthest point
// on a diagonal after pass d is the last point of that diagonal within distance d.
void tableSearch(const PrefixTable& table, int n, int m, const StopCheck& stop, std::vector<Op>& out);

} // namespace qm::MyersDiff::core
