/*
 * Maps tensor element types to and from their stored spellings and byte sizes, and converts single
 * values between 32-bit floats and two 16-bit formats. Both name lookups scan one shared table, so
 * the two directions agree. The conversions keep no state.
 */
#include "runtime/engine/dtype.h"

#include <array>
#include <cmath>
#include <utility>

namespace qm::engine {

namespace {

constexpr std::array<std::pair<DType, std::string_view>, 12> kNames{{
    {DType::F32, "F32"}, {DType::F16, "F16"}, {DType::BF16, "BF16"}, {DType::U32, "U32"},
    {DType::I32, "I32"}, {DType::U8, "U8"}, {DType::I8, "I8"}, {DType::F64, "F64"},
    {DType::I64, "I64"}, {DType::U16, "U16"}, {DType::I16, "I16"}, {DType::Bool, "BOOL"},
}};

} // namespace

std::string_view dtypeName(DType type)
{
    for (const auto &[t, name] : kNames) {
        if (t == type)
            return name;
    }
    return "?";
}

std::optional<DType> dtypeFromName(std::string_view name)
{
    for (const auto &[t, n] : kNames) {
        if (n == name)
            return t;
    }
    return std::nullopt;
}

std::size_t dtypeSize(DType type)
{
    switch (type) {
    case DType::F64:
    case DType::I64:
        return 8;
    case DType::F32:
    case DType::U32:
    case DType::I32:
        return 4;
    case DType::F16:
    case DType::BF16:
    case DType::U16:
    case DType::I16:
        return 2;
    case DType::U8:
    case DType::I8:
    case DType::Bool:
        return 1;
    }
    return 1;
}

float f16ToFloat(std::uint16_t bits)
{
    const std::uint32_t sign = (bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1f;
    const std::uint32_t mantissa = bits & 0x3ff;
    if (exponent == 0) {
        // Zero and subnormals are the mantissa times 2^-24; negating the float keeps the sign of
        // -0.
        const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31)
        return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    // Adding 112 moves the exponent bias from 15 to 127: 0x3C00 has exponent 15, which becomes
    // 127, so the result is 1.0f.
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

std::uint16_t floatToBf16(float value)
{
    std::uint32_t u = std::bit_cast<std::uint32_t>(value);
    // A NaN such as 0x7F800001 would truncate to infinity, so a mantissa bit that survives the
    // shift is set.
    if (std::isnan(value))
        return static_cast<std::uint16_t>((u >> 16) | 0x40);
    // Ties go to even: 0x3F808000 drops to 0x3F80, while 0x3F818000 carries up to 0x3F82.
    u += 0x7fff + ((u >> 16) & 1);
    return static_cast<std::uint16_t>(u >> 16);
}

std::uint16_t floatToF16(float value)
{
    const std::uint32_t u = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000);
    const float magnitude = std::fabs(value);
    if (std::isnan(value))
        return sign | 0x7e00;
    // 65520 lies halfway between 65504, the largest finite half, and 65536, so it already rounds
    // to infinity.
    if (magnitude >= 65520.0f)
        return sign | 0x7c00;
    if (magnitude < 6.103515625e-05f) {
        // Subnormal: multiples of 2^-24, rounded to nearest even by nearbyint.
        return sign | static_cast<std::uint16_t>(std::nearbyint(std::ldexp(magnitude, 24)));
    }
    std::uint32_t m = std::bit_cast<std::uint32_t>(magnitude);
    m += 0xfff + ((m >> 13) & 1);
    // Taking 112 off the exponent turns 1.0f into 0x1FC00 - 0x1C000 = 0x3C00.
    return sign | static_cast<std::uint16_t>((m >> 13) - (112u << 10));
}

} // namespace qm::engine
