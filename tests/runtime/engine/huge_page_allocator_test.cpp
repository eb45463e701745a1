#include "runtime/engine/huge_page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace qm::engine {
namespace {

// A vector growing from heap blocks into huge-page mappings and back keeps its values; the large
// blocks lie on huge-page boundaries and are writable to their last byte.
TEST(HugePageAllocator, VectorsGrowAcrossTheThresholdWithTheirValues)
{
    HugePageVector<std::int32_t> values(1000);
    std::iota(values.begin(), values.end(), 0);
    for (const std::size_t size : {huge_pages::kHugePageBytes / 4 - 1, huge_pages::kHugePageBytes + 17, std::size_t{3000}}) {
        const std::size_t kept = std::min(values.size(), size);
        values.resize(size);
        values.shrink_to_fit();
        for (std::size_t i = 0; i < kept; ++i)
            ASSERT_EQ(values[i], static_cast<std::int32_t>(i)) << "size " << size;
        for (std::size_t i = kept; i < size; ++i)
            values[i] = static_cast<std::int32_t>(i);
        if (size * sizeof(std::int32_t) >= huge_pages::kHugePageBytes)
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % huge_pages::kHugePageBytes, 0u);
        EXPECT_EQ(values.back(), static_cast<std::int32_t>(size - 1));
    }
}

} // namespace
} // namespace qm::engine
