/*
 * Writes a weights file in one forward pass. All offsets are computed from the specs first,
 * because the header precedes the data; fill is then asked for the bytes tensor by tensor, in the
 * same order, through one reused buffer.
 */
#include "runtime/engine/safetensors_writer.h"

#include "runtime/engine/engine_error.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

namespace qm::engine {

// An empty shape counts as one element.
std::size_t TensorSpec::byteSize() const
{
    std::size_t count = dtypeSize(dtype);
    for (const auto d : shape)
        count *= static_cast<std::size_t>(d);
    return count;
}

void writeSafetensors(const std::filesystem::path &path, const std::vector<TensorSpec> &tensors,
                      FunctionRef<void(std::size_t, std::size_t, std::span<std::byte>)> fill)
{
    // The ordered variant keeps insertion order, so the header lists tensors as they lie in the
    // file.
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    header["__metadata__"] = {{"format", "mlx"}};
    std::size_t offset = 0;
    for (const auto &t : tensors) {
        // Offsets count from the start of the data: tensors of 16 and 8 bytes get [0, 16] and [16,
        // 24].
        header[t.name] = {{"dtype", dtypeName(t.dtype)}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.byteSize()}}};
        offset += t.byteSize();
    }
    std::string text = header.dump();
    // Spaces, which JSON ignores, make the data start at a multiple of 8: 61 characters get 3, and
    // 64 get none.
    text.append((8 - text.size() % 8) % 8, ' ');

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
    out.write(reinterpret_cast<const char *>(length), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::vector<std::byte> buffer(16u << 20);
    for (std::size_t i = 0; i < tensors.size() && out; ++i) {
        const std::size_t size = tensors[i].byteSize();
        for (std::size_t done = 0; done < size;) {
            // A tensor of 40 MiB is filled in pieces of 16, 16 and 8 MiB.
            const std::size_t count = std::min(buffer.size(), size - done);
            fill(i, done, std::span(buffer.data(), count));
            out.write(reinterpret_cast<const char *>(buffer.data()), static_cast<std::streamsize>(count));
            done += count;
        }
    }
    // Closing flushes the last bytes, so the test after it also catches a failure there.
    out.close();
    if (!out)
        throw EngineError("cannot write " + path.string());
}

} // namespace qm::engine
