/*
 * Parses JSON by recursive descent in one forward pass, with m_at as the shared read position.
 * read() starts value(), which picks a method by the first character; object() and array() share
 * the bracket and comma handling in items() and call value() again one level deeper. A null output
 * pointer means that the text is checked but not stored, which is how unwanted keys are skipped. A
 * false result travels up to read(), which then discards the whole document.
 */
#include "backends/json_text_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::wire {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The first byte at or after `at` that ends a plain run of string text: a quote, a backslash, a
// control character or a byte that is not ASCII; `end` when there is none.
const char* plainRunEnd(const char* at, const char* end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Signed compare: bytes of 0x80 and above are negative, so they count as below the space too.
    const __m128i space = _mm_set1_epi8(0x20);
    // A block is loaded only while 16 bytes are left, so the load never passes end; the loop below
    // handles the tail, or everything without SSE2.
    while (end - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                           _mm_cmplt_epi8(bytes, space));
        // The mask has one bit per byte, the first byte lowest, so the trailing zeros count the
        // plain bytes before the first stop: a quote at offset 5 returns at + 5.
        if (const int mask = _mm_movemask_epi8(stops))
            return at + __builtin_ctz(static_cast<unsigned>(mask));
        at += 16;
    }
#endif
    for (; at < end; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80)
            break;
    }
    return at;
}

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF)
{
    return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `at`, or 0 when it is
// ill-formed (overlong, an encoded surrogate, past U+10FFFF, cut short).
std::size_t multiByteLength(const char* at, const char* end)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(at);
    const std::size_t left = std::size_t(end - at);
    const unsigned char lead = bytes[0];
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they reach the final 0. In each
    // branch the length is tested before the later bytes are read.
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && isContinuation(bytes[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which is
        // overlong; after 0xED one above 0x9F would encode a surrogate.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return left >= 3 && isContinuation(bytes[1], low, high) && isContinuation(bytes[2]) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After 0xF0 the second byte starts at 0x90 to reach at least U+10000; after 0xF4 it ends
        // at 0x8F to stay within U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return left >= 4 && isContinuation(bytes[1], low, high) && isContinuation(bytes[2]) && isContinuation(bytes[3])
            ? 4
            : 0;
    }
    return 0;
}

// The UTF-16 unit of the four hex digits at `at`, or none.
std::optional<char16_t> hexUnit(const char* at, const char* end)
{
    if (end - at < 4)
        return std::nullopt;
    char16_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = at[i];
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // For "00e9" the unit goes 0, 0, 14 and then 14 * 16 + 9 = 233.
        unit = char16_t(unit * 16 + digit);
    }
    return unit;
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The lead byte takes the top bits and each later byte six more: U+20AC becomes E2 82 AC.
// Surrogates must be sorted out by the caller, as they would be encoded here like any other value.
void appendUtf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

JsonTextReader::JsonTextReader(std::string_view text, const KeepKey& keepKey)
    : m_at(text.data())
    , m_end(text.data() + text.size())
    , m_keepKey(keepKey)
{
    // The mark is not JSON whitespace, so value() would refuse it.
    if (text.starts_with(kByteOrderMark))
        m_at += kByteOrderMark.size();
}

ReadJson JsonTextReader::read()
{
    ReadJson result;
    skipSpace();
    if (!value(0, &result))
        return ReadJson(ReadJson::value_t::discarded);
    skipSpace();
    // Text left after the value, as in "1 2", makes the document invalid.
    if (m_at != m_end)
        return ReadJson(ReadJson::value_t::discarded);
    return result;
}

void JsonTextReader::skipSpace()
{
    while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
        ++m_at;
}

// The depth is the number of brackets around this value. Depth 63 may still open one, so 64 nested
// levels are read and a 65th is refused, in skipped values too; this also bounds the recursion.
bool JsonTextReader::value(int depth, ReadJson* out)
{
    if (m_at == m_end)
        return false;
    switch (*m_at) {
    case '{':
        return depth < kMaxJsonDepth && object(depth, out);
    case '[':
        return depth < kMaxJsonDepth && array(depth, out);
    case '"': {
        if (!out)
            return string(nullptr);
        std::string text;
        if (!string(&text))
            return false;
        *out = std::move(text);
        return true;
    }
    case 't':
        // Set before the word is checked; on a mismatch the document is discarded, so the value is
        // never seen.
        if (out)
            *out = true;
        return literal("true");
    case 'f':
        if (out)
            *out = false;
        return literal("false");
    case 'n':
        if (out)
            *out = nullptr;
        return literal("null");
    default:
        return number(out);
    }
}

// Each call of item must leave m_at just past what it read. After a comma another item is
// required, so "[1,]" fails when item meets the closing bracket.
template<class Item>
bool JsonTextReader::items(char close, Item&& item)
{
    ++m_at; // the opening bracket
    skipSpace();
    if (m_at < m_end && *m_at == close) {
        ++m_at;
        return true;
    }
    for (;;) {
        skipSpace();
        if (!item())
            return false;
        skipSpace();
        if (m_at == m_end)
            return false;
        const char next = *m_at++;
        if (next == close)
            return true;
        if (next != ',')
            return false;
    }
}

bool JsonTextReader::object(int depth, ReadJson* out)
{
    ReadJson object(ReadJson::value_t::object);
    const bool valid = items('}', [&] {
        if (m_at == m_end || *m_at != '"')
            return false;
        std::string key;
        if (!string(out ? &key : nullptr))
            return false;
        skipSpace();
        if (m_at == m_end || *m_at != ':')
            return false;
        ++m_at;
        skipSpace();
        // Arrays count as levels: in {"a":[{"b":1}]} the key a is asked about at depth 1 and b at
        // depth 3. Inside a dropped value the output is null, so keepKey is not asked again.
        if (!out || (m_keepKey && !m_keepKey(depth + 1, key)))
            return value(depth + 1, nullptr);
        ReadJson item;
        if (!value(depth + 1, &item))
            return false;
        // A repeated key takes the last value: {"a":1,"a":2} gives 2.
        object.get_ref<ReadJson::object_t&>().insert_or_assign(std::move(key), std::move(item));
        return true;
    });
    if (valid && out)
        *out = std::move(object);
    return valid;
}

bool JsonTextReader::array(int depth, ReadJson* out)
{
    ReadJson array(ReadJson::value_t::array);
    const bool valid = items(']', [&] {
        if (!out)
            return value(depth + 1, nullptr);
        ReadJson item;
        if (!value(depth + 1, &item))
            return false;
        array.get_ref<ReadJson::array_t&>().push_back(std::move(item));
        return true;
    });
    if (valid && out)
        *out = std::move(array);
    return valid;
}

bool JsonTextReader::string(std::string* out)
{
    ++m_at; // the opening quote
    // The run is text not yet copied. It spans ASCII and multi-byte characters alike and is
    // appended in one piece at the next quote or backslash.
    const char* run = m_at;
    for (;;) {
        m_at = plainRunEnd(m_at, m_end);
        if (m_at == m_end)
            return false;
        const auto byte = static_cast<unsigned char>(*m_at);
        if (byte >= 0x80) {
            const std::size_t length = multiByteLength(m_at, m_end);
            if (length == 0)
                return false;
            m_at += length;
            continue; // still part of the run
        }
        if (out)
            out->append(run, std::size_t(m_at - run));
        if (byte == '"') {
            ++m_at;
            return true;
        }
        if (byte != '\\' || !escape(out))
            return false; // a control character, or a bad escape
        run = m_at;
    }
}

bool JsonTextReader::escape(std::string* out)
{
    ++m_at; // the backslash
    if (m_at == m_end)
        return false;
    const char kind = *m_at++;
    char plain = 0;
    switch (kind) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
        const std::optional<char16_t> unit = hexUnit(m_at, m_end);
        if (!unit)
            return false;
        m_at += 4;
        char32_t code = *unit;
        if (isHighSurrogate(code) && m_end - m_at >= 6 && m_at[0] == '\\' && m_at[1] == 'u') {
            const std::optional<char16_t> low = hexUnit(m_at + 2, m_end);
            if (low && isLowSurrogate(*low)) {
                code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                m_at += 6;
            }
        }
        // Half of a pair (a server that counts in UTF-16 cut it between tokens) is no text.
        if (out) {
            if (isHighSurrogate(code) || isLowSurrogate(code))
                out->append(kReplacementCharacter);
            else
                appendUtf8(*out, code);
        }
        return true;
    }
    default:
        return false;
    }
    if (out)
        out->push_back(plain);
    return true;
}

// The grammar is checked before anything is converted, so forms such as "+1", ".5" and "1." are
// refused.
bool JsonTextReader::number(ReadJson* out)
{
    const char* start = m_at;
    const bool negative = m_at < m_end && *m_at == '-';
    if (negative)
        ++m_at;
    if (m_at == m_end)
        return false;
    // A leading zero ends the integer part: "01" stops after the 0, and the caller refuses the 1
    // that is left.
    if (*m_at == '0') {
        ++m_at;
    } else if (*m_at >= '1' && *m_at <= '9') {
        while (m_at < m_end && isDigit(*m_at))
            ++m_at;
    } else {
        return false;
    }
    bool integral = true;
    if (m_at < m_end && *m_at == '.') {
        integral = false;
        ++m_at;
        if (m_at == m_end || !isDigit(*m_at))
            return false;
        while (m_at < m_end && isDigit(*m_at))
            ++m_at;
    }
    if (m_at < m_end && (*m_at == 'e' || *m_at == 'E')) {
        integral = false;
        ++m_at;
        if (m_at < m_end && (*m_at == '+' || *m_at == '-'))
            ++m_at;
        if (m_at == m_end || !isDigit(*m_at))
            return false;
        while (m_at < m_end && isDigit(*m_at))
            ++m_at;
    }
    // Negative integers are stored signed and the others unsigned, so 18446744073709551615 stays
    // exact, while one more overflows and goes on to the double below.
    if (integral) {
        if (negative) {
            std::int64_t whole = 0;
            if (std::from_chars(start, m_at, whole).ec == std::errc()) {
                if (out)
                    *out = whole;
                return true;
            }
        } else {
            std::uint64_t whole = 0;
            if (std::from_chars(start, m_at, whole).ec == std::errc()) {
                if (out)
                    *out = whole;
                return true;
            }
        }
    }
    // A fraction, an exponent, or an integer past 64 bits: a double, which must be finite
    // (underflow to zero is fine).
    double real = 0;
    if (std::from_chars(start, m_at, real).ec != std::errc()) {
        // Out of range: strtod in the C locale tells a tiny value from an infinite one.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
        // The copy supplies the terminating null that strtod_l needs. 1e-400 gives zero and is
        // accepted; 1e400 gives infinity and is refused.
        real = strtod_l(std::string(start, m_at).c_str(), nullptr, cLocale);
        if (!std::isfinite(real))
            return false;
    }
    if (out)
        *out = real;
    return true;
}

bool JsonTextReader::literal(std::string_view word)
{
    // The length is compared first, so the view never passes the end. In "truex" the word matches
    // and the caller refuses the x.
    if (std::size_t(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word)
        return false;
    m_at += word.size();
    return true;
}

} // namespace qm::wire
