#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qm::engine {

// huge_pages::allocate() gives each block its own mapping on a huge-page boundary, marked for
// transparent huge pages (MADV_HUGEPAGE; where the system disables them it has no effect). A
// prompt step's scratch and key-value cache are tens of megabytes that a new generator faults in
// on first use: in 4 KiB pages that cost a 512-token 1.5B step about a third of its time on a
// virtual machine whose page faults are dear.
namespace huge_pages {
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
void *allocate(std::size_t bytes);
void deallocate(void *p, std::size_t bytes) noexcept;
} // namespace huge_pages

// Blocks of `MinBytes` and more come from huge_pages::allocate(), smaller ones from the heap.
template<class T, std::size_t MinBytes = huge_pages::kHugePageBytes>
struct HugePageAllocator
{
    using value_type = T;
    template<class U>
    struct rebind
    {
        using other = HugePageAllocator<U, MinBytes>;
    };

    HugePageAllocator() = default;
    template<class U>
    HugePageAllocator(const HugePageAllocator<U, MinBytes> &) noexcept
    {
    }

    T *allocate(std::size_t n)
    {
        if (n * sizeof(T) < MinBytes)
            return std::allocator<T>().allocate(n);
        return static_cast<T *>(huge_pages::allocate(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t n) noexcept
    {
        if (n * sizeof(T) < MinBytes)
            std::allocator<T>().deallocate(p, n);
        else
            huge_pages::deallocate(p, n * sizeof(T));
    }

    template<class U>
    bool operator==(const HugePageAllocator<U, MinBytes> &) const noexcept
    {
        return true;
    }
};

template<class T, std::size_t MinBytes = huge_pages::kHugePageBytes>
using HugePageVector = std::vector<T, HugePageAllocator<T, MinBytes>>;

} // namespace qm::engine
