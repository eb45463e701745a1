#pragma once

#include "runtime/engine/dtype.h"
#include "runtime/engine/function_ref.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qm::engine {

struct TensorSpec
{
    std::string name;
    DType dtype = DType::F32;
    std::vector<std::int64_t> shape;

    std::size_t byteSize() const;
};

// Writes a safetensors file holding `tensors` in the given order. Data is streamed: fill is
// called with the tensor's index, the byte offset inside it and a buffer to fill, so files far
// larger than memory can be written. Throws EngineError when the file cannot be written.
void writeSafetensors(const std::filesystem::path &path, const std::vector<TensorSpec> &tensors,
                      FunctionRef<void(std::size_t tensor, std::size_t offset, std::span<std::byte> out)> fill);

} // namespace qm::engine
