#pragma once

#include "runtime/engine/huge_page_allocator.h"

#include <cstddef>
#include <memory>

namespace qm::engine {

// Scratch floats that every step writes in full before it reads them: growing leaves the values
// unset (a std::vector would zero tens of megabytes on the calling thread while the pool waits,
// and fault every page in there), and drops what was held. The pages are first touched by the
// loops that write them, on every thread, in huge pages where the block is large enough.
class ScratchFloats
{
public:
    void resize(std::size_t size)
    {
        if (size > m_capacity) {
            // The old block goes first (its memory may be needed), and nothing is held if this throws.
            m_data.reset();
            m_capacity = 0;
            m_size = 0;
            m_data = Block(HugePageAllocator<float>().allocate(size), Release{size});
            m_capacity = size;
        }
        m_size = size;
    }
    std::size_t size() const { return m_size; }
    float *data() { return m_data.get(); }
    const float *data() const { return m_data.get(); }

private:
    struct Release
    {
        std::size_t size;
        void operator()(float *p) const noexcept { HugePageAllocator<float>().deallocate(p, size); }
    };
    using Block = std::unique_ptr<float[], Release>;

    Block m_data{nullptr, Release{0}};
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace qm::engine
