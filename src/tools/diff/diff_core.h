#pragma once

#include "tools/diff/myers_diff.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

// The search itself, over lines interned to integers. Internal to the diff folder.
namespace qm::MyersDiff::core {

// True when the caller no longer wants the result; polled now and then.
using StopCheck = std::function<bool()>;

// Thrown out of a search whose StopCheck answered true.
struct Stopped {};

// Greedy forward search keeping, per pass, only the diagonals that the backtrack reads. Appends
// the script for a[0..n) -> b[0..m) to `out`; appends nothing and returns false when the trace
// would pass `budgetBytes` or the search would need more than `passLimit` passes.
bool traceSearch(const int* a, int n, const int* b, int m, std::size_t budgetBytes, int passLimit,
                 const StopCheck& stop, std::vector<Op>& out);

// Divide and conquer on middle snakes in O(n + m) memory; appends a shortest script to `out`.
void linearSearch(const int* a, int n, const int* b, int m, const StopCheck& stop, std::vector<Op>& out);

} // namespace qm::MyersDiff::core
