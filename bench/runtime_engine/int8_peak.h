#pragma once

#include <cstdint>

namespace qm::bench {

// Multiply-adds per second of one thread running the int8 dot-product sequence the product
// kernels use, on registers only (no memory traffic): the arithmetic ceiling of prefill.
// One file per instruction set; int8Peak() runs the widest this CPU has, and says which.
struct Int8Peak
{
    const char *instructions = "none";
    double multiplyAddsPerSecond = 0.0;
};
Int8Peak int8Peak();

// Multiply-adds done by `rounds` rounds of each variant (the return value keeps the work alive).
std::int64_t int8PeakAvx2(std::int64_t rounds, std::int32_t &sink);
std::int64_t int8PeakAvxVnni(std::int64_t rounds, std::int32_t &sink);
std::int64_t int8PeakAvx512Vnni(std::int64_t rounds, std::int32_t &sink);

} // namespace qm::bench
