/*
 * Strips and replaces text the way Python's str methods do, on UTF-8 strings. Stripping, and
 * replacing an empty pattern, decode to code points first so that no multi-byte character is
 * split; a non-empty pattern is searched for directly in the bytes. A negative count means no
 * limit on replacements.
 */
#include "runtime/text/template/builtins.h"
#include "runtime/text/template/limits.h"

#include "runtime/text/utf8_text.h"

#include <algorithm>

namespace qm::runtime::jinja {

namespace {

// Python's str.isspace().
bool isPyWhitespace(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680
        || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F
        || cp == 0x3000;
}

} // namespace

std::u32string codePoints(const std::string& text)
{
    return utf8::toCodePoints(text);
}

std::string pyStrip(const std::string& text, const Value& chars, bool left, bool right)
{
    const std::u32string cps = codePoints(text);
    std::u32string set;
    const bool whitespace = chars.isNone() || chars.isUndefined();
    if (!whitespace) {
        if (!chars.isString())
            throw EvalError("strip arg must be None or str");
        set = codePoints(chars.string());
    }
    // The argument is a set of characters, not a prefix: stripping xyabcx with the set xy on both
    // sides leaves abc.
    const auto strip = [&](char32_t cp) {
        return whitespace ? isPyWhitespace(cp) : set.find(cp) != std::u32string::npos;
    };
    std::size_t begin = 0;
    std::size_t end = cps.size();
    if (left)
        while (begin < end && strip(cps[begin]))
            ++begin;
    // Stopping at begin keeps the length below from underflowing when everything was stripped.
    if (right)
        while (end > begin && strip(cps[end - 1]))
            --end;
    return utf8::fromCodePoints(std::u32string_view(cps).substr(begin, end - begin));
}

std::string pyReplace(const std::string& text, const std::string& from, const std::string& to, std::int64_t count)
{
    std::string out;
    if (from.empty()) {
        // Python inserts the replacement around every character.
        const std::u32string cps = codePoints(text);
        // With text abc, replacement - and count 2 the result is -a-bc.
        std::int64_t done = 0;
        for (const char32_t cp : cps) {
            if (count < 0 || done < count) {
                appendText(out, to);
                ++done;
            }
            utf8::append(out, cp);
        }
        // The position after the last character counts too; for an empty text it is the only one.
        if (count < 0 || done < count)
            appendText(out, to);
        return out;
    }
    std::size_t start = 0;
    std::int64_t done = 0;
    while (count < 0 || done < count) {
        const std::size_t found = text.find(from, start);
        if (found == std::string::npos)
            break;
        appendText(out, std::string_view(text).substr(start, found - start));
        appendText(out, to);
        // Resuming after the match keeps matches from overlapping: aa replaced by b in aaa gives
        // ba.
        start = found + from.size();
        ++done;
    }
    appendText(out, std::string_view(text).substr(start));
    return out;
}

} // namespace qm::runtime::jinja
