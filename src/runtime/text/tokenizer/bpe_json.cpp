/*
 * Reads the two tables of a tokenizer.json, the model's vocab and merges, straight from the text.
 * locate scans the file and returns views of the two values; withoutTables copies the rest with
 * empty containers in their place, and offsetInDocument turns a position in that copy back into
 * one in the file. forEachVocabEntry and forEachMerge hand a table's entries to a callback one by
 * one. All of this reading goes through Cursor, whose failures throw a KeyedError. The views point
 * into the document, so it must stay alive and be the same one in each call.
 */
#include "runtime/text/tokenizer/bpe_json.h"

#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/json_errors.h"
#include "runtime/text/utf8_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

namespace qm::runtime::bpe_json {

namespace {

// Bounds the brackets open at once inside one skipped value: the 513th level is refused.
constexpr int kDepthLimit = 512;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The ASCII prefix needs no decoding. The first byte from 0x80 up has to begin a sequence, so
// checking from there gives the same answer as checking the whole text.
bool validUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return utf8::isValid(text.substr(i));
    return true;
}

using tokenizer_json::KeyedError;
using tokenizer_json::kTokenizerFile;

constexpr char kVocabPath[] = "model.vocab";
constexpr char kMergesPath[] = "model.merges";

// A strict reader over JSON text, for the few shapes tokenizer.json's tables have. `path` is
// where the text sits in the file, empty for the whole file; offsets in errors count from the
// text's start.
class Cursor {
public:
    Cursor(std::string_view text, const char* path)
        : m_text(text)
        , m_path(path)
    {
    }

    std::size_t position() const { return m_pos; }

    // Skips whitespace even when the answer is false. It never stops on a space, so peek(' ')
    // serves elsewhere as a plain whitespace skip.
    bool peek(char c)
    {
        while (m_pos < m_text.size() && isSpace(m_text[m_pos]))
            ++m_pos;
        return m_pos < m_text.size() && m_text[m_pos] == c;
    }

    bool consume(char c)
    {
        if (!peek(c))
            return false;
        ++m_pos;
        return true;
    }

    void expect(char c)
    {
        if (!consume(c))
            fail(std::string("expected '") + c + "'");
    }

    void expectEnd()
    {
        peek(' ');
        if (m_pos != m_text.size())
            fail("unexpected text after the value");
    }

    // The string at the cursor, unescaped; a view into the text when it has no escapes, else
    // into `scratch`.
    std::string_view string(std::string& scratch)
    {
        // expect leaves the cursor right after the opening quote. It stays there until the string
        // is complete, so checkUtf8 reports a bad string at its start.
        expect('"');
        std::size_t p = m_pos;
        while (p < m_text.size() && m_text[p] != '"' && m_text[p] != '\\') {
            if (static_cast<unsigned char>(m_text[p]) < 0x20)
                failAt(p, "control character in a string");
            ++p;
        }
        if (p >= m_text.size())
            failAt(p, "unterminated string");
        if (m_text[p] == '"') {
            const std::string_view plain = m_text.substr(m_pos, p - m_pos);
            checkUtf8(plain);
            m_pos = p + 1;
            return plain;
        }
        // The first backslash ends the direct path: the part before it is copied and the rest is
        // decoded behind it. The result lasts only until scratch is used again.
        scratch.assign(m_text.substr(m_pos, p - m_pos));
        while (true) {
            if (p >= m_text.size())
                failAt(p, "unterminated string");
            const char c = m_text[p];
            if (c == '"')
                break;
            if (static_cast<unsigned char>(c) < 0x20)
                failAt(p, "control character in a string");
            if (c != '\\') {
                scratch.push_back(c);
                ++p;
                continue;
            }
            p = unescape(p + 1, scratch);
        }
        checkUtf8(scratch);
        m_pos = p + 1;
        return scratch;
    }

    // An integer literal's value; nullopt (with the value skipped) for any other value or one
    // too large for 64 bits.
    std::optional<std::int64_t> integer()
    {
        peek(' ');
        const std::size_t start = m_pos;
        std::size_t p = start;
        if (p < m_text.size() && m_text[p] == '-')
            ++p;
        std::int64_t value = 0;
        const std::size_t digitsStart = p;
        // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum cannot overflow. A
        // 19th digit leaves ended false, and the literal comes back as nullopt.
        while (p < m_text.size() && m_text[p] >= '0' && m_text[p] <= '9' && p - digitsStart < 18)
            value = value * 10 + (m_text[p++] - '0');
        const bool ended = p == m_text.size() || isSpace(m_text[p]) || m_text[p] == ',' || m_text[p] == '}'
                           || m_text[p] == ']';
        // 0 passes and 01 does not. This comes before the test of the ending, so 01.5 fails too
        // instead of being skipped.
        if (p - digitsStart > 1 && m_text[digitsStart] == '0')
            failAt(digitsStart, "a number with a leading zero");
        // For 1.5 the scan stops at the point and ended is false. The cursor has not moved yet, so
        // skipValue starts from the value's first character. When no text is left, this branch is
        // taken too and skipValue fails, which keeps m_text[start] below in range.
        if (p == digitsStart || !ended) {
            skipValue();
            return std::nullopt;
        }
        m_pos = p;
        return m_text[start] == '-' ? -value : value;
    }

    // Past the value at the cursor. Only brackets and strings are tracked: a skipped value is
    // either parsed as a document later or read again by the table readers, which check it.
    void skipValue()
    {
        peek(' ');
        if (m_pos >= m_text.size())
            fail("expected a value");
        int depth = 0;
        for (std::size_t p = m_pos; p < m_text.size(); ++p) {
            const char c = m_text[p];
            // At depth 0 a number, word or string ends before the delimiter, which is left for the
            // caller to consume.
            if (depth == 0 && p > m_pos && (isSpace(c) || c == ',' || c == ':' || c == '}' || c == ']')) {
                m_pos = p;
                return;
            }
            if (c == '"') {
                // Jumping over strings keeps their brackets and commas from counting, as in ["]"].
                p = closingQuote(p + 1);
            } else if (c == '{' || c == '[') {
                if (++depth > kDepthLimit)
                    failAt(p, "values nested too deeply");
            } else if (c == '}' || c == ']') {
                if (--depth < 0)
                    failAt(p, "unbalanced brackets");
                // The bracket that brings the depth back to 0 belongs to the value, so the cursor
                // goes past it.
                if (depth == 0) {
                    m_pos = p + 1;
                    return;
                }
            }
        }
        // A number, word or string may end with the text; an open bracket may not.
        if (depth > 0)
            failAt(m_text.size(), "unterminated value");
        m_pos = m_text.size();
    }

    [[noreturn]] void fail(const std::string& what) const { failAt(m_pos, what); }

private:
    // The position of the quote that closes a string whose text starts at `p`.
    std::size_t closingQuote(std::size_t p) const
    {
        const std::size_t start = p;
        while (true) {
            const void* quote = std::memchr(m_text.data() + p, '"', m_text.size() - p);
            if (!quote)
                failAt(m_text.size(), "unterminated string");
            const std::size_t end = static_cast<const char*>(quote) - m_text.data();
            // A quote is escaped when an odd number of backslashes stands before it: after one the
            // search goes on, after two, which are an escaped backslash, the string ends. Counting
            // stops at start so that nothing before the string is included.
            std::size_t backslashes = 0;
            while (end - backslashes > start && m_text[end - backslashes - 1] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0)
                return end;
            p = end + 1;
        }
    }

    [[noreturn]] void failAt(std::size_t pos, const std::string& what) const
    {
        const std::string place = m_path.empty() ? "byte " + std::to_string(pos)
                                                 : "byte " + std::to_string(pos) + " of the value";
        throw KeyedError(kTokenizerFile, m_path, "not valid JSON at " + place + ": " + what);
    }

    void checkUtf8(std::string_view text) const
    {
        if (!validUtf8(text))
            fail("a string that is not UTF-8");
    }

    unsigned hex4(std::size_t p) const
    {
        if (p + 4 > m_text.size())
            failAt(p, "unterminated \\u escape");
        unsigned value = 0;
        const char* end = m_text.data() + p + 4;
        // from_chars stops at the first character that is not a hex digit, so 12G4 leaves stop
        // after 12. Comparing with end therefore demands all four digits.
        const auto [stop, error] = std::from_chars(m_text.data() + p, end, value, 16);
        if (error != std::errc() || stop != end)
            failAt(p, "bad \\u escape");
        return value;
    }

    // Appends the escape starting after the backslash at p; returns the position after it.
    std::size_t unescape(std::size_t p, std::string& out) const
    {
        if (p >= m_text.size())
            failAt(p, "unterminated string");
        static constexpr std::array<std::pair<char, char>, 8> kSimple{
            {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}}};
        const char kind = m_text[p];
        for (const auto& [escape, value] : kSimple)
            if (kind == escape) {
                out.push_back(value);
                return p + 1;
            }
        if (kind != 'u')
            failAt(p, "bad escape in a string");
        // p is at the u with the four digits behind it, so adding 5 moves past both.
        char32_t code = hex4(p + 1);
        p += 5;
        if (code >= 0xDC00 && code <= 0xDFFF)
            failAt(p, "lone low surrogate in a string");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (p + 2 > m_text.size() || m_text[p] != '\\' || m_text[p + 1] != 'u')
                failAt(p, "lone high surrogate in a string");
            const unsigned low = hex4(p + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                failAt(p, "lone high surrogate in a string");
            // Each half of the pair carries ten bits. For D83D and DE00 that is 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600. The 6 below covers the second escape with its backslash and
            // u.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
        }
        utf8::append(out, code);
        return p;
    }

    std::string_view m_text;
    std::string m_path;
    std::size_t m_pos = 0;
};

// Skipping whitespace first makes the view begin at the value itself. The cursor must run over the
// same text, since its positions are used as offsets into it.
std::string_view valueAt(std::string_view text, Cursor& cursor)
{
    cursor.peek(' ');
    const std::size_t start = cursor.position();
    cursor.skipValue();
    return text.substr(start, cursor.position() - start);
}

} // namespace

ModelTables locate(std::string_view document)
{
    ModelTables tables;
    Cursor cursor(document, "");
    if (!cursor.consume('{'))
        return tables;  // not an object: the document parser says so
    std::string scratch;
    if (!cursor.consume('}')) {
        do {
            const bool isModel = cursor.string(scratch) == "model";
            cursor.expect(':');
            if (!isModel) {
                cursor.skipValue();
                // In a do-while, continue goes to the condition, so the comma is still consumed
                // before the next key.
                continue;
            }
            // A repeated model key starts afresh, so the last one decides, even when it is not an
            // object.
            tables = {};
            if (!cursor.consume('{')) {
                cursor.skipValue();
                continue;
            }
            if (cursor.consume('}'))
                continue;
            do {
                const std::string_view key = cursor.string(scratch);
                const bool isVocab = key == "vocab";
                const bool isMerges = key == "merges";
                cursor.expect(':');
                // The view covers the value whatever its type; the table readers check the shape
                // when they expect the opening bracket.
                const std::string_view value = valueAt(document, cursor);
                if (isVocab)
                    tables.vocab = value;
                else if (isMerges)
                    tables.merges = value;
            } while (cursor.consume(','));
            cursor.expect('}');
        } while (cursor.consume(','));
        cursor.expect('}');
    }
    cursor.expectEnd();
    return tables;
}

namespace {

// One value to take out of the document and the text put in its place. The value is empty when
// locate did not find the table, and the loops over the cuts skip it.
struct Cut {
    std::string_view value;
    std::string_view replacement;
};

// The located values with their replacements, in document order.
std::array<Cut, 2> cutsOf(const ModelTables& tables)
{
    std::array<Cut, 2> cuts{{{tables.vocab, "{}"}, {tables.merges, "[]"}}};
    // merges may come before vocab in the file, and both callers walk the cuts from front to back.
    std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.value.data() < b.value.data(); });
    return cuts;
}

} // namespace

// Replays the cuts in order, adding up how many bytes each one removed, until it reaches the one
// after the position. If a 7-byte vocab at byte 18 became {}, offset 20 in the rest lies just
// behind it: shift is 7 - 2 = 5 and the result is 25.
std::size_t offsetInDocument(std::size_t offsetInRest, std::string_view document, const ModelTables& tables)
{
    std::size_t shift = 0; // document bytes minus rest bytes before the current cut
    for (const Cut& cut : cutsOf(tables)) {
        if (cut.value.empty())
            continue;
        const std::size_t cutStart = static_cast<std::size_t>(cut.value.data() - document.data());
        // Only the cuts before this one have moved it, so their total shift gives its place in the
        // rest.
        const std::size_t startInRest = cutStart - shift;
        if (offsetInRest < startInRest)
            break;
        // A position inside the replacement has no exact counterpart, so it maps to the start of
        // the table.
        if (offsetInRest < startInRest + cut.replacement.size())
            return cutStart;
        // A one-byte value such as 0 is shorter than its replacement. The unsigned difference then
        // wraps around, and the later sums wrap back to the right offset.
        shift += cut.value.size() - cut.replacement.size();
    }
    return offsetInRest + shift;
}

std::string withoutTables(std::string_view document, const ModelTables& tables)
{
    // An empty object and an empty list keep both keys present, so the rest still parses if the
    // text around the tables is valid.
    const std::array<Cut, 2> cuts = cutsOf(tables);
    std::string rest;
    const char* from = document.data();
    for (const Cut& cut : cuts) {
        if (cut.value.empty())
            continue;
        // Copies the stretch between the previous cut and this one. With the cuts out of order,
        // from would lie beyond the end of that stretch.
        rest.append(from, cut.value.data());
        rest += cut.replacement;
        from = cut.value.data() + cut.value.size();
    }
    // With no table found, from is still the start and this copies the whole document.
    rest.append(from, document.data() + document.size());
    return rest;
}

void forEachVocabEntry(std::string_view vocab, const std::function<void(std::string_view token, std::int64_t id)>& entry)
{
    Cursor cursor(vocab, kVocabPath);
    cursor.expect('{');
    std::string scratch;
    if (!cursor.consume('}')) {
        do {
            // The token may be a view into scratch, which the next escaped key overwrites, so a
            // callback that keeps it must copy it.
            const std::string_view token = cursor.string(scratch);
            cursor.expect(':');
            // A value that is not an integer, or has more than 18 digits, reaches the callback as
            // -1. Negative literals are passed on as they are, so the callback sees every id below
            // zero and has to decide about it.
            entry(token, cursor.integer().value_or(-1));
        } while (cursor.consume(','));
        cursor.expect('}');
    }
    cursor.expectEnd();
}

void forEachMerge(std::string_view merges, const std::function<void(std::string_view left, std::string_view right)>& merge)
{
    Cursor cursor(merges, kMergesPath);
    cursor.expect('[');
    // Two buffers, because left may still be a view into its own while right is being decoded.
    std::string leftScratch;
    std::string rightScratch;
    const auto malformed = [](std::size_t index, const std::string& got) {
        return KeyedError(kTokenizerFile, tokenizer_json::element(kMergesPath, index),
                          "expected \"left right\" (one space) or a pair of strings, got " + got);
    };
    std::size_t index = 0;
    if (!cursor.consume(']')) {
        do {
            if (cursor.peek('"')) {
                const std::string_view text = cursor.string(leftScratch);
                const auto space = text.find(' ');
                // Exactly one space is required, since a second would leave the split point
                // unclear: "a b" gives a and b, while "ab" and "a b c" are refused.
                if (space == std::string_view::npos || text.find(' ', space + 1) != std::string_view::npos)
                    throw malformed(index, "a string with " + std::string(space == std::string_view::npos ? "no" : "more than one") + " space");
                merge(text.substr(0, space), text.substr(space + 1));
                // Counts the merges handed on so far, so in an error it is the zero-based place of
                // the failing entry.
                ++index;
                continue;
            }
            // Each step consumes input, so a failed one cannot fall back to another form and must
            // end in an error. ["a", "b", "c"] gets as far as the missing bracket after b and is
            // reported as another list; a list that does not start with a string is reported as
            // another value.
            if (cursor.consume('[') && cursor.peek('"')) {
                const std::string_view left = cursor.string(leftScratch);
                if (cursor.consume(',') && cursor.peek('"')) {
                    const std::string_view right = cursor.string(rightScratch);
                    if (cursor.consume(']')) {
                        merge(left, right);
                        ++index;
                        continue;
                    }
                }
                throw malformed(index, "another list");
            }
            throw malformed(index, "another value");
        } while (cursor.consume(','));
        cursor.expect(']');
    }
    cursor.expectEnd();
}

} // namespace qm::runtime::bpe_json
