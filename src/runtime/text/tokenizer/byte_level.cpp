#include "runtime/text/tokenizer/byte_level.h"

#include "runtime/text/utf8_text.h"

#include <array>

namespace qm::runtime::byte_level {

namespace {

struct Alphabet {
    std::array<char32_t, 256> byteToChar{};
    std::array<int, 324> charToByte{};  // every alphabet character is below U+0144

    Alphabet()
    {
        charToByte.fill(-1);
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            byteToChar[b] = printable ? static_cast<char32_t>(b) : next++;
            charToByte[byteToChar[b]] = b;
        }
    }
};

const Alphabet& alphabet()
{
    static const Alphabet instance;
    return instance;
}

} // namespace

std::string encode(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes)
        utf8::append(out, alphabet().byteToChar[static_cast<unsigned char>(c)]);
    return out;
}

std::optional<std::string> decode(std::string_view token)
{
    std::string out;
    out.reserve(token.size());
    for (std::size_t pos = 0; pos < token.size();) {
        const utf8::Step step = utf8::decodeAt(token, pos);
        if (step.status != utf8::Status::Valid || step.codePoint >= alphabet().charToByte.size())
            return std::nullopt;
        const int b = alphabet().charToByte[step.codePoint];
        if (b < 0)
            return std::nullopt;
        out += static_cast<char>(b);
        pos += step.length;
    }
    return out;
}

} // namespace qm::runtime::byte_level
