/*
 * Reads physical memory through sysconf and judges a download by comparing usable() with need(),
 * so an unknown size of 0 turns down any download with a positive need.
 */
#include "app/settings/memory_budget.h"

#include <unistd.h>

#include <algorithm>

namespace qm {

MemoryBudget MemoryBudget::ofThisMachine()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return {};
    return {std::int64_t(pages) * std::int64_t(pageSize)};
}

std::int64_t MemoryBudget::usable() const
{
    constexpr std::int64_t sevenGiB = 7LL * 1024 * 1024 * 1024;
    // The two terms meet at 14 GiB: 16 GiB gives 9, while 8 GiB gives 4 rather than 1.
    return std::max(physical - sevenGiB, physical / 2);
}

std::int64_t MemoryBudget::need(std::int64_t downloadSizeBytes)
{
    return std::int64_t(double(downloadSizeBytes) * 1.3);
}

bool MemoryBudget::fits(std::int64_t downloadSizeBytes) const
{
    return usable() >= need(downloadSizeBytes);
}

} // namespace qm
