#include "tools/diff/diff_core.h"

#include "tools/diff/backtrack.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace qm::MyersDiff::core {
namespace {

// Pass d writes only the diagonals -d, -d+2, ..., d, and pass d+1 reads only those, so the
// trace keeps d+1 values for pass d, as 16-bit values when every x fits (x <= n + m).
template <typename Value> class Trace {
public:
    // The furthest x on diagonal k after pass d (|k| <= d, k of d's parity).
    int at(int d, int k) const { return m_passes[std::size_t(d)][std::size_t((k + d) / 2)]; }

    Value* addPass(int d)
    {
        m_passes.push_back(std::make_unique_for_overwrite<Value[]>(std::size_t(d) + 1));
        return m_passes.back().get();
    }

private:
    std::vector<std::unique_ptr<Value[]>> m_passes;
};

template <typename Value>
bool search(const int* a, int n, const int* b, int m, std::size_t budgetBytes, int passLimit, const StopCheck& stop,
            std::vector<Op>& out)
{
    const int maxPass = n + m;
    // frontier[k + maxPass + 1]; one spare slot each side so k - 1 and k + 1 stay in range.
    std::vector<std::int32_t> frontier(std::size_t(2 * maxPass + 3), 0);
    const auto V = [&frontier, maxPass](int k) -> std::int32_t& { return frontier[std::size_t(k + maxPass + 1)]; };
    Trace<Value> trace;
    std::size_t storedValues = 0;

    for (int d = 0; d <= maxPass; ++d) {
        if (d > passLimit)
            return false;
        if (stop && (d & 63) == 0 && stop())
            throw Stopped{};
        for (int k = -d; k <= d; k += 2) {
            int x = (k == -d || (k != d && V(k - 1) < V(k + 1))) ? V(k + 1) : V(k - 1) + 1;
            int y = x - k;
            while (x < n && y < m && a[x] == b[y]) {
                ++x;
                ++y;
            }
            V(k) = x;
            if (x >= n && y >= m) {
                backtrack([&trace](int pass, int k) { return int(trace.at(pass, k)); }, d, n, m, out);
                return true;
            }
        }
        storedValues += std::size_t(d) + 1;
        if (storedValues * sizeof(Value) > budgetBytes)
            return false;
        Value* pass = trace.addPass(d);
        for (int k = -d; k <= d; k += 2)
            *pass++ = Value(V(k));
    }
    return false; // not reached: pass n + m always ends the search
}

} // namespace

bool traceSearch(const int* a, int n, const int* b, int m, std::size_t budgetBytes, int passLimit,
                 const StopCheck& stop, std::vector<Op>& out)
{
    if (n + m <= 0xffff)
        return search<std::uint16_t>(a, n, b, m, budgetBytes, passLimit, stop, out);
    return search<std::int32_t>(a, n, b, m, budgetBytes, passLimit, stop, out);
}

} // namespace qm::MyersDiff::core
