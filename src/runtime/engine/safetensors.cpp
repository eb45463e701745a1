#include "runtime/engine/safetensors.h"

#include "runtime/engine/engine_error.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qm::engine {

namespace {

// Headers beyond this are certainly damaged; real ones are a few hundred kilobytes.
constexpr std::uint64_t kMaxHeaderBytes = 100ull << 20;

[[noreturn]] void fail(const std::filesystem::path &path, const std::string &what)
{
    throw EngineError("damaged weights file " + path.string() + ": " + what);
}

} // namespace

std::int64_t TensorView::elementCount() const
{
    std::int64_t count = 1;
    for (const auto d : shape)
        count *= d;
    return count;
}

std::string TensorView::shapeText() const
{
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < shape.size(); ++i)
        out << (i ? ", " : "") << shape[i];
    out << ']';
    return out.str();
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path &path)
    : m_file(std::make_unique<MappedFile>(path))
{
    const auto bytes = m_file->bytes();
    if (bytes.size() < 8)
        fail(path, "shorter than its header");
    std::uint64_t headerSize = 0;
    for (int i = 7; i >= 0; --i)
        headerSize = (headerSize << 8) | static_cast<std::uint8_t>(bytes[i]);
    if (headerSize > kMaxHeaderBytes || headerSize > bytes.size() - 8)
        fail(path, "header length " + std::to_string(headerSize) + " exceeds the file");
    const std::size_t dataStart = 8 + headerSize;
    const std::size_t dataSize = bytes.size() - dataStart;

    nlohmann::json header;
    try {
        header = nlohmann::json::parse(reinterpret_cast<const char *>(bytes.data() + 8),
                                       reinterpret_cast<const char *>(bytes.data() + dataStart));
    } catch (const nlohmann::json::exception &e) {
        fail(path, std::string("header is not valid JSON (") + e.what() + ")");
    }
    if (!header.is_object())
        fail(path, "header is not a JSON object");

    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto &[name, entry] : header.items()) {
        if (name == "__metadata__")
            continue;
        try {
            TensorView view;
            view.name = name;
            view.file = path;
            const auto typeName = entry.at("dtype").get<std::string>();
            const auto type = dtypeFromName(typeName);
            if (!type)
                fail(path, "tensor " + name + " has unknown dtype " + typeName);
            view.dtype = *type;
            std::uint64_t elements = 1;
            for (const auto &d : entry.at("shape")) {
                const auto dim = d.get<std::int64_t>();
                if (dim < 0 || (dim > 0 && elements > (1ull << 48) / static_cast<std::uint64_t>(dim)))
                    fail(path, "tensor " + name + " has an invalid shape");
                view.shape.push_back(dim);
                elements *= static_cast<std::uint64_t>(dim);
            }
            const auto &offsets = entry.at("data_offsets");
            const auto begin = offsets.at(0).get<std::uint64_t>();
            const auto end = offsets.at(1).get<std::uint64_t>();
            if (offsets.size() != 2 || begin > end || end > dataSize)
                fail(path, "tensor " + name + " lies outside the file");
            if (end - begin != elements * dtypeSize(view.dtype))
                fail(path, "tensor " + name + " has " + std::to_string(end - begin) +
                               " bytes, its shape needs " + std::to_string(elements * dtypeSize(view.dtype)));
            view.data = bytes.data() + dataStart + begin;
            view.bytes = end - begin;
            ranges.emplace_back(begin, end);
            m_tensors.emplace(name, std::move(view));
        } catch (const nlohmann::json::exception &e) {
            fail(path, "tensor " + name + " has a malformed entry (" + e.what() + ")");
        }
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second)
            fail(path, "tensors overlap");
    }
}

} // namespace qm::engine
