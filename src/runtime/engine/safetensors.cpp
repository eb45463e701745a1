/*
 * Maps a weights file and turns its header into views of the tensor data. The constructor reads
 * the header length, parseHeader() parses the text under the limits HeaderShape keeps, readEntry()
 * checks one tensor at a time, and a last pass over the sorted ranges finds overlaps. Faults end
 * in fail(), which throws, so a constructed object has passed all checks. The views point into the
 * mapping that m_file owns and must not be used after it is gone.
 */
#include "runtime/engine/safetensors.h"

#include "runtime/engine/engine_error.h"
#include "runtime/engine/json_file.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <sstream>

namespace qm::engine {

namespace {

// Headers beyond this are certainly damaged; real ones are a few hundred kilobytes.
constexpr std::uint64_t kMaxHeaderBytes = 100ull << 20;

// Tensor shapes beyond this many elements are certainly damaged.
constexpr std::uint64_t kMaxElements = 1ull << 48;

[[noreturn]] void fail(const std::filesystem::path &path, const std::string &what)
{
    throw EngineError("damaged weights file " + path.string() + ": " + what);
}

// A tensor's place counted from the start of the data section, kept for the overlap check.
struct StoredRange
{
    std::size_t begin = 0;
    std::size_t bytes = 0;
    std::string name;
};

// A header holds objects of tensors (or of metadata texts) whose lists are short shapes and offset
// pairs. Deeper nesting or longer lists are refused while parsing: as a document, a header of
// 50 MB of "[" took 4 GB and one long list of small numbers eight times its size.
constexpr std::size_t kMaxHeaderNesting = 4;
constexpr std::size_t kMaxListItems = 64;

// The containers open at the parser's position and the items of the lists among them.
class HeaderShape
{
public:
    explicit HeaderShape(const std::filesystem::path &path)
        : m_path(path)
    {
    }

    // Runs on parser events while the document is being built, so an oversized header ends the
    // parse early through the exception from fail().
    void follow(nlohmann::json::parse_event_t event)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            // Counted before the push, so a nested container is an item of the list around it and
            // not of itself.
            countItem();
            // A tensor's shape list sits at the third level, after the header object and the
            // tensor's entry, so regular headers stay below the limit.
            if (m_open.size() == kMaxHeaderNesting)
                fail(m_path, "header nests deeper than " + std::to_string(kMaxHeaderNesting) + " levels");
            m_open.push_back({event == Event::array_start, 0});
            break;
        case Event::object_end:
        case Event::array_end:
            m_open.pop_back();
            break;
        case Event::value:
            countItem();
            break;
        case Event::key:
            break;
        }
    }

private:
    struct Open
    {
        bool list = false;
        std::size_t items = 0;
    };

    void countItem()
    {
        // Only lists are counted; an object may have any number of members, since the header
        // itself has one per tensor. The 65th item of a list is refused.
        if (!m_open.empty() && m_open.back().list && ++m_open.back().items > kMaxListItems)
            fail(m_path, "header holds a list longer than " + std::to_string(kMaxListItems) + " items");
    }

    const std::filesystem::path &m_path;
    std::vector<Open> m_open;
};

// The header as JSON. A tensor named twice is refused: the parser would silently keep the last.
nlohmann::json parseHeader(const std::filesystem::path &path, std::span<const std::byte> text)
{
    std::set<std::string> names;
    HeaderShape shape(path);
    const auto refuseRepeats = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
        shape.follow(event);
        // Depth 1 means the keys of the header object itself. Keys such as dtype lie deeper and
        // repeat from tensor to tensor.
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && !names.insert(parsed.get<std::string>()).second)
            fail(path, "tensor " + parsed.get<std::string>() + " is named twice in the header");
        // True keeps the value; false would make the parser discard it.
        return true;
    };
    nlohmann::json header;
    try {
        const auto *begin = reinterpret_cast<const char *>(text.data());
        header = nlohmann::json::parse(begin, begin + text.size(), refuseRepeats);
    } catch (const nlohmann::json::exception &e) {
        fail(path, "header is not valid JSON (" + jsonErrorText(e) + ")");
    }
    // Valid JSON may also be a bare list or number, which has no tensors to iterate by name.
    if (!header.is_object())
        fail(path, "header is not a JSON object");
    return header;
}

// A list of non-negative integers; none when the value is anything else.
std::optional<std::vector<std::uint64_t>> unsignedList(const nlohmann::json *value)
{
    // Taking a null pointer lets callers pass the result of member() directly, so an absent key
    // and a wrong type are reported alike.
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto &item : *value) {
        // The parser stores integers without a minus sign as unsigned, so -1 and 1.0 both fail
        // here.
        if (!item.is_number_unsigned())
            return std::nullopt;
        numbers.push_back(item.get<std::uint64_t>());
    }
    return numbers;
}

const nlohmann::json *member(const nlohmann::json &entry, const char *key)
{
    const auto found = entry.find(key);
    return found == entry.end() ? nullptr : &*found;
}

// Checks the type, then the shape, then the offsets, because the byte count that the offsets must
// match is derived from the first two.
TensorView readEntry(const std::filesystem::path &path, const std::string &name, const nlohmann::json &entry,
                     std::span<const std::byte> data)
{
    const std::string tensor = "tensor " + name;
    if (!entry.is_object())
        fail(path, tensor + " has a malformed entry");
    TensorView view;
    view.name = name;
    view.file = path;

    const auto *typeName = member(entry, "dtype");
    if (!typeName || !typeName->is_string())
        fail(path, tensor + " has no dtype text");
    const auto type = dtypeFromName(typeName->get<std::string>());
    if (!type)
        fail(path, tensor + " has unknown dtype " + typeName->get<std::string>());
    view.dtype = *type;

    const auto shape = unsignedList(member(entry, "shape"));
    if (!shape)
        fail(path, tensor + " has no shape list of sizes");
    // Starting at 1 gives a tensor with an empty shape one element.
    std::uint64_t elements = 1;
    for (const auto dim : *shape) {
        // Dividing the limit avoids a product that wraps: for sizes 2^40 and 2^10, 2^40 exceeds
        // 2^48 / 2^10 = 2^38 and is refused. A zero size skips the division and makes the tensor
        // empty.
        if (dim > 0 && elements > kMaxElements / dim)
            fail(path, tensor + " has an invalid shape");
        view.shape.push_back(static_cast<std::int64_t>(dim));
        elements *= dim;
    }

    const auto offsets = unsignedList(member(entry, "data_offsets"));
    if (!offsets || offsets->size() != 2)
        fail(path, tensor + " has no data_offsets pair");
    const auto begin = (*offsets)[0];
    const auto end = (*offsets)[1];
    // Must come before the subtraction and the pointer below: it keeps end - begin from wrapping
    // and the data inside the mapping.
    if (begin > end || end > data.size())
        fail(path, tensor + " lies outside the file");
    const std::uint64_t needed = elements * dtypeSize(view.dtype);
    if (end - begin != needed)
        fail(path, tensor + " has " + std::to_string(end - begin) + " bytes, its shape needs " + std::to_string(needed));
    view.data = data.data() + begin;
    view.bytes = end - begin;
    return view;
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
    // Also keeps bytes.size() - 8 below from wrapping.
    if (bytes.size() < 8)
        fail(path, "shorter than its header");
    std::uint64_t headerSize = 0;
    // Starts at the most significant byte, which is stored last: bytes 10 01 in hex followed by
    // six zeros give 0x0110 = 272.
    for (int i = 7; i >= 0; --i)
        headerSize = (headerSize << 8) | static_cast<std::uint8_t>(bytes[i]);
    // Compared with what follows the length field, so both subspans below stay within the file.
    if (headerSize > kMaxHeaderBytes || headerSize > bytes.size() - 8)
        fail(path, "header length " + std::to_string(headerSize) + " exceeds the file");
    const std::size_t dataStart = 8 + headerSize;
    const std::span<const std::byte> data = bytes.subspan(dataStart);

    const nlohmann::json header = parseHeader(path, bytes.subspan(8, headerSize));
    std::vector<StoredRange> ranges;
    for (const auto &[name, entry] : header.items()) {
        // This entry holds texts about the file and has no dtype or offsets to check.
        if (name == "__metadata__")
            continue;
        TensorView view = readEntry(path, name, entry, data);
        ranges.push_back({static_cast<std::size_t>(view.data - data.data()), view.bytes, name});
        m_tensors.emplace(name, std::move(view));
    }
    // Once sorted by start, comparing neighbours is enough to find an overlap.
    std::sort(ranges.begin(), ranges.end(),
              [](const StoredRange &a, const StoredRange &b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const StoredRange &before = ranges[i - 1];
        // Ranges may touch: one of 16 bytes at 0 and the next at 16 pass.
        if (ranges[i].begin < before.begin + before.bytes)
            fail(path, "tensors " + before.name + " and " + ranges[i].name + " overlap");
    }
}

} // namespace qm::engine
