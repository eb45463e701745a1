#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 helpers of the text runtime. Invalid input is replaced by U+FFFD one maximal subpart at a
// time (the WHATWG / Unicode "best practice" policy).
namespace qm::runtime::utf8 {

enum class Status { Valid, Invalid, Truncated };

struct Step {
    Status status;
    char32_t codePoint;  // only for Valid
    std::size_t length;  // bytes consumed: the sequence, the maximal invalid subpart, or the truncated tail
};

// Decodes the sequence at pos (pos < text.size()).
Step decodeAt(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t codePoint);

// True when text is well-formed UTF-8.
bool isValid(std::string_view text);

// Text with every invalid or truncated sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

// Number of code points of text (invalid subparts count as one).
std::size_t codePointCount(std::string_view text);

// Code points of text (invalid subparts become U+FFFD).
std::u32string toCodePoints(std::string_view text);

std::string fromCodePoints(std::u32string_view codePoints);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

} // namespace qm::runtime::utf8
