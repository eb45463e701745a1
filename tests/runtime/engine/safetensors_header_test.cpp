// Weight files whose header lies about their contents are refused with a message naming the fault;
// odd but sound headers load.
#include "runtime/engine/engine_error.h"
#include "runtime/engine/safetensors.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>

namespace qm::engine::test {
namespace {

namespace fs = std::filesystem;

// A weights file: the 8-byte length (the header's own unless given), the header, then the data.
fs::path writeWeights(const fs::path &folder, const std::string &header, std::size_t dataBytes,
                      std::optional<std::uint64_t> length = std::nullopt)
{
    std::string bytes(8, '\0');
    const std::uint64_t value = length.value_or(header.size());
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    bytes += header;
    for (std::size_t i = 0; i < dataBytes; ++i)
        bytes += static_cast<char>(i);
    const fs::path path = folder / "model.safetensors";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

std::string entry(const std::string &name, const std::string &dtype, const std::string &shape, const std::string &offsets)
{
    return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":" + offsets + "}";
}

struct DamagedHeader
{
    const char *behaviour;
    std::string header;
    std::size_t dataBytes;
    std::optional<std::uint64_t> length;
    const char *messagePart;
};

TEST(SafetensorsHeader, DamagedHeadersAreRefusedNamingTheFault)
{
    const std::string a = entry("a", "F32", "[2]", "[0,8]");
    std::string hundredZeros = "0";
    for (int i = 1; i < 100; ++i)
        hundredZeros += ",0";
    const DamagedHeader cases[] = {
        {"length of 2^63", "{}", 0, 1ull << 63, "header length 9223372036854775808 exceeds the file"},
        {"length of 2^64 - 1", "{}", 0, ~0ull, "exceeds the file"},
        {"length just past the end", "{}", 0, 3, "header length 3 exceeds the file"},
        {"empty header", "{}", 0, 0, "header is not valid JSON"},
        {"a list, not an object", "[1,2]", 0, {}, "header is not a JSON object"},
        {"tensors overlap", "{" + a + "," + entry("b", "F32", "[2]", "[4,12]") + "}", 12, {},
         "tensors a and b overlap"},
        {"overlap listed out of order", "{" + entry("b", "F32", "[2]", "[4,12]") + "," + a + "}", 12, {},
         "tensors a and b overlap"},
        {"end past the data", "{" + a + "}", 4, {}, "tensor a lies outside the file"},
        {"begin after end", "{" + entry("a", "F32", "[0]", "[8,0]") + "}", 8, {}, "tensor a lies outside the file"},
        {"offsets past 2^64", "{" + entry("a", "F32", "[2]", "[18446744073709551615,18446744073709551615]") + "}", 8, {},
         "tensor a lies outside the file"},
        {"shape needs more bytes", "{" + entry("a", "F32", "[3]", "[0,8]") + "}", 12, {},
         "tensor a has 8 bytes, its shape needs 12"},
        {"shape needs fewer bytes", "{" + entry("a", "BF16", "[2]", "[0,8]") + "}", 8, {},
         "tensor a has 8 bytes, its shape needs 4"},
        {"shape overflows", "{" + entry("a", "F32", "[1099511627776,1099511627776]", "[0,8]") + "}", 8, {},
         "tensor a has an invalid shape"},
        {"unknown dtype", "{" + entry("a", "F8_E4M3", "[8]", "[0,8]") + "}", 8, {}, "tensor a has unknown dtype F8_E4M3"},
        {"dtype missing", R"({"a":{"shape":[2],"data_offsets":[0,8]}})", 8, {}, "tensor a has no dtype text"},
        {"a name given twice", "{" + a + "," + entry("a", "F32", "[1]", "[8,12]") + "}", 12, {},
         "tensor a is named twice in the header"},
        {"shape is a number", "{" + entry("a", "F32", "2", "[0,8]") + "}", 8, {}, "tensor a has no shape list of sizes"},
        {"negative size", "{" + entry("a", "F32", "[-2]", "[0,8]") + "}", 8, {}, "tensor a has no shape list of sizes"},
        {"fractional size", "{" + entry("a", "F32", "[2.0]", "[0,8]") + "}", 8, {}, "tensor a has no shape list of sizes"},
        {"three offsets", "{" + entry("a", "F32", "[2]", "[0,8,8]") + "}", 8, {}, "tensor a has no data_offsets pair"},
        {"negative offset", "{" + entry("a", "F32", "[2]", "[-8,0]") + "}", 8, {}, "tensor a has no data_offsets pair"},
        {"entry is a text", R"({"a":"F32"})", 0, {}, "tensor a has a malformed entry"},
        {"nesting without end", R"({"__metadata__":)" + std::string(1000, '[') + std::string(1000, ']') + "}", 0, {},
         "header nests deeper than 4 levels"},
        {"a long list", R"({"__metadata__":{"a":[)" + hundredZeros + "]}}", 0, {},
         "header holds a list longer than 64 items"},
        {"header is not UTF-8", "{\"a\xff\xfe\":{}}", 0, {}, "header is not valid JSON"},
    };
    for (const DamagedHeader &c : cases) {
        SCOPED_TRACE(c.behaviour);
        TempFolder temp;
        const fs::path path = writeWeights(temp.path(), c.header, c.dataBytes, c.length);
        try {
            SafetensorsFile file(path);
            ADD_FAILURE() << "opened a file whose " << c.behaviour;
        } catch (const EngineError &e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("damaged weights file " + path.string() + ": "), std::string::npos) << message;
            EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
            EXPECT_EQ(message.find('\xff'), std::string::npos) << "the message repeats the file's bytes";
        }
    }
}

struct SoundHeader
{
    const char *behaviour;
    std::string header;
    std::size_t dataBytes;
    std::map<std::string, std::pair<std::size_t, std::size_t>> ranges; // name: data offset, bytes
};

TEST(SafetensorsHeader, OddButSoundHeadersLoad)
{
    const SoundHeader cases[] = {
        {"tensors listed out of order",
         "{" + entry("b", "F32", "[1]", "[8,12]") + "," + entry("a", "F16", "[2,2]", "[0,8]") + "}", 12,
         {{"a", {0, 8}}, {"b", {8, 4}}}},
        {"metadata naming a tensor's name",
         R"({"__metadata__":{"a":"pt","format":"mlx"},)" + entry("a", "U32", "[2]", "[0,8]") + "}", 8, {{"a", {0, 8}}}},
        {"an empty tensor and a gap before the next",
         "{" + entry("e", "F32", "[0,4]", "[0,0]") + "," + entry("a", "I8", "[4]", "[4,8]") + "}", 8,
         {{"e", {0, 0}}, {"a", {4, 4}}}},
        {"header padded with spaces", "{" + entry("a", "BF16", "[4]", "[0,8]") + "}     ", 8, {{"a", {0, 8}}}},
    };
    for (const SoundHeader &c : cases) {
        SCOPED_TRACE(c.behaviour);
        TempFolder temp;
        const fs::path path = writeWeights(temp.path(), c.header, c.dataBytes);
        const SafetensorsFile file(path);
        ASSERT_EQ(file.tensors().size(), c.ranges.size());
        const std::byte *dataStart = nullptr;
        for (const auto &[name, range] : c.ranges) {
            const TensorView &view = file.tensors().at(name);
            EXPECT_EQ(view.bytes, range.second) << name;
            if (!dataStart)
                dataStart = view.data - range.first;
            EXPECT_EQ(view.data, dataStart + range.first) << name;
            for (std::size_t i = 0; i < view.bytes; ++i)
                EXPECT_EQ(std::to_integer<int>(view.data[i]), static_cast<int>(range.first + i)) << name;
        }
    }
}

} // namespace
} // namespace qm::engine::test
