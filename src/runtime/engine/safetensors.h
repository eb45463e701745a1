#pragma once

#include "runtime/engine/dtype.h"
#include "runtime/engine/mapped_file.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::engine {

// One stored tensor: its type, shape and bytes inside a mapped file.
struct TensorView
{
    std::string name;
    DType dtype = DType::F32;
    std::vector<std::int64_t> shape;
    const std::byte *data = nullptr;
    std::size_t bytes = 0;
    std::filesystem::path file; // where it is stored, for messages

    std::int64_t elementCount() const;
    std::string shapeText() const; // "[3584, 448]"
};

// A mapped safetensors file: an 8-byte little-endian header length, a JSON header naming every
// tensor's dtype, shape and byte range, then the data. The whole header is validated on open:
// ranges inside the file, sizes matching shape and type, no overlaps.
class SafetensorsFile
{
public:
    // Throws EngineError naming the file and the fault.
    explicit SafetensorsFile(const std::filesystem::path &path);

    const std::map<std::string, TensorView> &tensors() const { return m_tensors; }
    const std::filesystem::path &path() const { return m_file->path(); }

private:
    std::unique_ptr<MappedFile> m_file;
    std::map<std::string, TensorView> m_tensors;
};

} // namespace qm::engine
