#pragma once

#include "tools/diff/myers_diff.h"

#include <algorithm>
#include <vector>

namespace qm::MyersDiff::core {

// Walks the greedy search's choices back from (n, m), reached in pass finalPass, and appends the
// script to `out`. furthest(d, k) gives the furthest x on diagonal k after pass d; it is only
// asked for |k| <= d.
template <typename Furthest>
void backtrack(const Furthest& furthest, int finalPass, int n, int m, std::vector<Op>& out)
{
    std::vector<Op> reversed;
    reversed.reserve(std::size_t(finalPass) + std::size_t(std::max(n, m)));
    int x = n;
    int y = m;
    for (int r = finalPass; r >= 1; --r) {
        const int k = x - y;
        const int fromLeft = k == -r ? 0 : furthest(r - 1, k - 1);
        const int fromAbove = k == r ? 0 : furthest(r - 1, k + 1);
        // The search's rule: a step down from k + 1 unless k - 1 reaches at least as far.
        const bool down = k == -r || (k != r && fromLeft < fromAbove);
        const int previous = down ? k + 1 : k - 1;
        const int px = down ? fromAbove : fromLeft;
        const int py = px - previous;
        while (x > px && y > py) {
            reversed.push_back(Op::keep);
            --x;
            --y;
        }
        reversed.push_back(x == px ? Op::insert : Op::delete_);
        x = px;
        y = py;
    }
    for (; x > 0 && y > 0; --x, --y)
        reversed.push_back(Op::keep);
    reversed.insert(reversed.end(), std::size_t(std::max(x, 0)), Op::delete_);
    reversed.insert(reversed.end(), std::size_t(std::max(y, 0)), Op::insert);
    out.insert(out.end(), reversed.rbegin(), reversed.rend());
}

} // namespace qm::MyersDiff::core
