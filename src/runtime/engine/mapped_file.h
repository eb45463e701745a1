#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

namespace qm::engine {

// A regular file mapped read-only into memory for as long as the object lives. Pages are read
// from disk on first touch, so mapping a large weight file costs no memory up front.
class MappedFile
{
public:
    // Throws EngineError when the path is missing, not a regular file, or cannot be mapped.
    explicit MappedFile(const std::filesystem::path &path);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    std::span<const std::byte> bytes() const { return {m_data, m_size}; }
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
    const std::byte *m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace qm::engine
