#pragma once

#include <cstdint>

namespace qm {

// Whether an on-device model is likely to fit in this machine's memory once a conversation grows.
// All figures are bytes.
struct MemoryBudget {
    std::int64_t physical = 0;

    // This machine's physical memory (pages times page size); 0 when the system cannot say.
    static MemoryBudget ofThisMachine();

    // What the system and other programs are assumed to leave: physical less 7 GiB, but never
    // less than half of physical.
    std::int64_t usable() const;
    // A model's memory need once the chat grows: its download size times 1.3, truncated.
    static std::int64_t need(std::int64_t downloadSizeBytes);
    // usable() >= need(downloadSizeBytes).
    bool fits(std::int64_t downloadSizeBytes) const;
};

} // namespace qm
