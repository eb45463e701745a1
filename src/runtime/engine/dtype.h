#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace qm::engine {

// Element types of stored tensors that the engine reads.
enum class DType { F32, F16, BF16, U32, I32, U8, I8, F64, I64, U16, I16, Bool };

// The safetensors spelling ("F32", "BF16", ...) of a type, and back; nullopt for unknown names.
std::string_view dtypeName(DType type);
std::optional<DType> dtypeFromName(std::string_view name);
std::size_t dtypeSize(DType type);

inline float bf16ToFloat(std::uint16_t bits)
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

// IEEE half to float, exact for every value (subnormals, infinities, NaN).
float f16ToFloat(std::uint16_t bits);

// Round-to-nearest-even conversions, used when writing tensors.
std::uint16_t floatToBf16(float value);
std::uint16_t floatToF16(float value);

// Reads element i of a float-like tensor (F32, F16 or BF16) at any alignment.
inline float loadAsFloat(const void *data, DType type, std::size_t i)
{
    const auto *bytes = static_cast<const std::byte *>(data);
    if (type == DType::F32) {
        float v;
        std::memcpy(&v, bytes + 4 * i, 4);
        return v;
    }
    std::uint16_t h;
    std::memcpy(&h, bytes + 2 * i, 2);
    return type == DType::BF16 ? bf16ToFloat(h) : f16ToFloat(h);
}

inline bool isFloatType(DType type)
{
    return type == DType::F32 || type == DType::F16 || type == DType::BF16;
}

} // namespace qm::engine
