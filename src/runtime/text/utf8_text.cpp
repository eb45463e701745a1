/*
 * Checks, repairs and converts UTF-8 text. decodeAt classifies the bytes at one position, and the
 * reading functions walk the text by the length it returns, which is at least 1, so their loops
 * end on malformed input too. Where sanitize and toCodePoints meet a bad sequence, they put one
 * replacement for each step and go on. append does the reverse, encoding one code point.
 */
#include "runtime/text/utf8_text.h"

namespace qm::runtime::utf8 {

// pos must be inside the text. Each continuation byte adds six bits: E2 82 AC starts with 2,
// becomes 0x82, then 0x20AC.
Step decodeAt(std::string_view text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80)
        return {Status::Valid, lead, 1};

    std::size_t length = 0;
    char32_t cp = 0;
    // Some lead bytes narrow the range of the second byte. E0 and F0 raise the lower bound to shut
    // out overlong forms, ED lowers the upper bound to shut out surrogates, and F4 to stay within
    // 0x10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 upward cannot start a sequence.
        return {Status::Invalid, 0, 1};
    }

    for (std::size_t i = 1; i < length; ++i) {
        // Kept apart from Invalid because the bytes so far are good and more input could complete
        // them.
        if (pos + i >= text.size())
            return {Status::Truncated, 0, i};
        const unsigned char b = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        // The length leaves out the offending byte, so it is read again as a new start: E2 82 41
        // gives one invalid step of 2, then the letter A.
        if (b < lo || b > hi)
            return {Status::Invalid, 0, i};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {Status::Valid, cp, length};
}

// The limits are what 7, 11 and 16 bits can hold; 0xE9 needs two bytes and becomes C3 A9.
void append(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isValid(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Step step = decodeAt(text, pos);
        if (step.status != Status::Valid)
            return false;
        pos += step.length;
    }
    return true;
}

std::string sanitize(std::string_view text)
{
    if (isValid(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t pos = 0; pos < text.size();) {
        const Step step = decodeAt(text, pos);
        if (step.status == Status::Valid)
            out.append(text.substr(pos, step.length));
        else
            out.append(kReplacement);
        pos += step.length;
    }
    return out;
}

std::size_t codePointCount(std::string_view text)
{
    std::size_t count = 0;
    // A malformed step counts as one, so the count equals the length of what toCodePoints returns.
    for (std::size_t pos = 0; pos < text.size(); ++count)
        pos += decodeAt(text, pos).length;
    return count;
}

std::u32string toCodePoints(std::string_view text)
{
    std::u32string out;
    // Each step uses at least one byte, so the byte count is enough room.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Step step = decodeAt(text, pos);
        out += step.status == Status::Valid ? step.codePoint : U'\uFFFD';
        pos += step.length;
    }
    return out;
}

std::string fromCodePoints(std::u32string_view codePoints)
{
    std::string out;
    out.reserve(codePoints.size());
    for (const char32_t cp : codePoints)
        append(out, cp);
    return out;
}

} // namespace qm::runtime::utf8
