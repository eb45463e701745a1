#include "runtime/engine/huge_page_allocator.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace qm::engine::huge_pages {

namespace {

std::size_t roundedUp(std::size_t bytes)
{
    return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

} // namespace

void *allocate(std::size_t bytes)
{
    const std::size_t size = roundedUp(bytes);
    // Map a huge page more than asked and keep the aligned part.
    const std::size_t mapped = size + kHugePageBytes;
    void *raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (aligned > start)
        munmap(raw, aligned - start);
    const std::uintptr_t end = start + mapped;
    if (end > aligned + size)
        munmap(reinterpret_cast<void *>(aligned + size), end - (aligned + size));
    // Advice only: without transparent huge pages the block is ordinary memory.
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void deallocate(void *p, std::size_t bytes) noexcept
{
    if (p)
        munmap(p, roundedUp(bytes));
}

} // namespace qm::engine::huge_pages
