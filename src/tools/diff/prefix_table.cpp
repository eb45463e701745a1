#include "tools/diff/prefix_table.h"

#include "tools/diff/backtrack.h"

#include <algorithm>
#include <bit>

namespace qm::MyersDiff::core {

PrefixTable::PrefixTable(const int* a, int n, const int* b, int m)
    : m_n(n)
    , m_m(m)
    , m_columnOf(std::size_t(n) + 1, 0)
    , m_rowOf(std::size_t(m) + 1, 0)
{
    const int idLimit = 1 + std::max(n > 0 ? *std::max_element(a, a + n) : 0, m > 0 ? *std::max_element(b, b + m) : 0);
    // Bit 0: occurs in a, bit 1: occurs in b.
    std::vector<unsigned char> where(std::size_t(idLimit), 0);
    for (int x = 0; x < n; ++x)
        where[std::size_t(a[x])] |= 1;
    for (int y = 0; y < m; ++y)
        where[std::size_t(b[y])] |= 2;
    std::vector<int> maskOf(std::size_t(idLimit), -1);
    const auto reduce = [&](const int* lines, int count, std::vector<int>& prefixCount, std::vector<int>& reduced) {
        for (int i = 0; i < count; ++i) {
            const int id = lines[i];
            if (where[std::size_t(id)] == 3) {
                int& mask = maskOf[std::size_t(id)];
                if (mask < 0)
                    mask = m_masks++;
                reduced.push_back(mask);
            }
            prefixCount[std::size_t(i) + 1] = int(reduced.size());
        }
    };
    reduce(a, n, m_columnOf, m_reducedA);
    reduce(b, m, m_rowOf, m_reducedB);
    m_words = int((m_reducedA.size() + 63) / 64);
}

std::size_t PrefixTable::bytes() const
{
    const std::size_t rows = m_reducedB.size() + 1;
    const std::size_t words = std::size_t(m_words);
    return rows * (words * sizeof(std::uint64_t) + (words + 1) * sizeof(std::uint32_t)) +
           std::size_t(m_masks) * words * sizeof(std::uint64_t);
}

std::size_t PrefixTable::work() const
{
    // A word of a row costs about one search step, and so does a probe of the backtrack's
    // binary searches (two or three per change, each some 16 probes).
    return (m_reducedB.size() + std::size_t(m_masks)) * std::size_t(m_words) + 48 * std::size_t(m_n + m_m);
}

void PrefixTable::build(const StopCheck& stop)
{
    const std::size_t words = std::size_t(m_words);
    std::vector<std::uint64_t> masks(std::size_t(m_masks) * words, 0);
    for (std::size_t x = 0; x < m_reducedA.size(); ++x)
        masks[std::size_t(m_reducedA[x]) * words + x / 64] |= std::uint64_t(1) << (x % 64);

    const std::size_t rows = m_reducedB.size() + 1;
    m_bits.assign(rows * words, ~std::uint64_t(0));
    m_ones.assign(rows * (words + 1), 0);
    for (std::size_t row = 0; row < rows; ++row) {
        if (stop && (row & 255) == 0 && stop())
            throw Stopped{};
        std::uint64_t* v = m_bits.data() + row * words;
        if (row > 0) {
            // One more line of b: V' = (V + U) | (V & ~U) with U = V & match.
            const std::uint64_t* previous = v - words;
            const std::uint64_t* match = masks.data() + std::size_t(m_reducedB[row - 1]) * words;
            std::uint64_t carry = 0;
            for (std::size_t w = 0; w < words; ++w) {
                const std::uint64_t u = previous[w] & match[w];
                std::uint64_t sum = previous[w] + u;
                std::uint64_t carryOut = sum < u ? 1 : 0;
                sum += carry;
                carryOut |= sum < carry ? 1 : 0;
                carry = carryOut;
                v[w] = sum | (previous[w] & ~u);
            }
        }
        std::uint32_t* ones = m_ones.data() + row * (words + 1);
        for (std::size_t w = 0; w < words; ++w)
            ones[w + 1] = ones[w] + std::uint32_t(std::popcount(v[w]));
    }
}

int PrefixTable::onesBefore(int row, int x) const
{
    const std::size_t words = std::size_t(m_words);
    const std::size_t word = std::size_t(x) / 64;
    const int before = int(m_ones[std::size_t(row) * (words + 1) + word]);
    const int bit = x % 64;
    if (bit == 0)
        return before;
    return before + std::popcount(m_bits[std::size_t(row) * words + word] & ((std::uint64_t(1) << bit) - 1));
}

int PrefixTable::distance(int x, int y) const
{
    const int column = m_columnOf[std::size_t(x)];
    const int common = column - onesBefore(m_rowOf[std::size_t(y)], column);
    return x + y - 2 * common;
}

void tableSearch(const PrefixTable& table, int n, int m, const StopCheck& stop, std::vector<Op>& out)
{
    // The search's frontier holds, on diagonal k after pass d, the furthest point reachable with
    // exactly d changes. Along a diagonal the distance never falls, so that is the last point of
    // the diagonal inside the lists within distance d, provided it is far enough from the origin
    // to take d changes at all. Outside the lists the search's values differ, but the backtrack
    // never compares them in a way that these answers (none: -1) would decide otherwise.
    int steps = 0;
    const auto furthest = [&table, &stop, &steps, n, m](int d, int k) {
        if (stop && (++steps & 1023) == 0 && stop())
            throw Stopped{};
        int low = std::max(0, k);
        int high = std::min(n, m + k);
        if (low > high || table.distance(low, low - k) > d)
            return -1;
        while (low < high) {
            const int middle = low + (high - low + 1) / 2;
            if (table.distance(middle, middle - k) <= d)
                low = middle;
            else
                high = middle - 1;
        }
        return 2 * low - k >= d ? low : -1;
    };
    backtrack(furthest, table.distance(n, m), n, m, out);
}

} // namespace qm::MyersDiff::core
