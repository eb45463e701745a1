#pragma once

#include <cstddef>
#include <memory>

namespace qm::engine {

// Scratch floats that every step writes in full before it reads them: growing leaves the values
// unset (a std::vector would zero tens of megabytes on the calling thread while the pool waits,
// and fault every page in there), and drops what was held. The pages are first touched by the
// loops that write them, on every thread.
class ScratchFloats
{
public:
    void resize(std::size_t size)
    {
        if (size > m_capacity) {
            m_data = std::make_unique_for_overwrite<float[]>(size);
            m_capacity = size;
        }
        m_size = size;
    }
    std::size_t size() const { return m_size; }
    float *data() { return m_data.get(); }
    const float *data() const { return m_data.get(); }

private:
    std::unique_ptr<float[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace qm::engine
