#pragma once

#include <QString>

#include <cstdint>

namespace qm {

// How a byte count is scaled: memory sizes in powers of 1024, file sizes in powers of 1000.
enum class ByteCountStyle { memory, file };

// A byte count as a short text: "Zero KB", "1 byte", "512 bytes", then the smallest unit that
// keeps the number below 1000: "12 KB", "4.3 MB", "17.5 GB". Kilobytes show no fraction,
// megabytes one digit, larger units two, rounded half away from zero, trailing zeros dropped.
// Negative counts keep their sign.
QString byteCountText(std::int64_t bytes, ByteCountStyle style);

} // namespace qm
