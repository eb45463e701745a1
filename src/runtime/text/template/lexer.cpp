/*
 * Splits template source into tokens: text between tags, and for each output or block tag a begin
 * token, its contents and an end token. tokenize() walks the text and drops comments, and lexTag()
 * takes over inside a tag; both advance the same position. They also share lineStarting, which
 * tells whether the text after a tag begins a line, as whitespace control depends on it. Newlines
 * are normalized on construction, so token offsets and error positions refer to the normalized
 * text. Errors leave through fail(), and End closes the list.
 */
#include "runtime/text/template/lexer.h"

#include "runtime/text/text_errors.h"
#include "runtime/text/utf8_text.h"

#include <array>
#include <cctype>

namespace qm::runtime::jinja {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isNameStart(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Turns "\r\n" and a lone "\r" into "\n", then drops one newline at the very end, as Jinja does by
// default: "a\r\n\n" becomes "a\n".
std::string normalizeNewlines(std::string_view source)
{
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            out += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n')
                ++i;
        } else {
            out += source[i];
        }
    }
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Tried before the single characters, or "<=" would come out as "<" and "=".
constexpr std::array<std::string_view, 6> kTwoCharOperators = {"//", "**", "==", "!=", "<=", ">="};
constexpr std::string_view kOneCharOperators = "+-*/%~<>=()[]{},.:|";

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::pair<int, int> positionOf(std::string_view source, std::size_t offset)
{
    int line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset && i < source.size(); ++i) {
        if (source[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    const std::size_t end = std::min(offset, source.size());
    return {line, static_cast<int>(utf8::codePointCount(source.substr(lineStart, end - lineStart))) + 1};
}

Lexer::Lexer(std::string_view source)
    : m_source(normalizeNewlines(source))
{
}

void Lexer::fail(const std::string& message, std::size_t offset) const
{
    const auto [line, column] = positionOf(m_source, offset);
    throw TemplateError(message, line, column);
}

std::vector<Token> Lexer::tokenize()
{
    std::vector<Token> tokens;
    const std::string& src = m_source;
    std::size_t pos = 0;
    // The start of the template counts as the start of a line.
    bool lineStarting = true;
    while (pos < src.size()) {
        std::size_t tagStart = src.find('{', pos);
        // A single brace, as in JSON text, is ordinary text; only "{{", "{%" and "{#" open a tag.
        while (tagStart != std::string::npos && tagStart + 1 < src.size() && src[tagStart + 1] != '{'
               && src[tagStart + 1] != '%' && src[tagStart + 1] != '#')
            tagStart = src.find('{', tagStart + 1);
        // Without a further tag the rest becomes one text token; a lone "{" as the last character
        // ends up here too.
        if (tagStart == std::string::npos || tagStart + 1 >= src.size()) {
            tokens.push_back({Token::Type::Text, src.substr(pos), pos});
            break;
        }
        const char kind = src[tagStart + 1];
        const char marker = tagStart + 2 < src.size() ? src[tagStart + 2] : '\0';
        std::string text = src.substr(pos, tagStart - pos);
        // A minus strips all whitespace before the tag, newlines included, while a plus turns off
        // the stripping of indentation below.
        if (marker == '-') {
            while (!text.empty() && isSpace(text.back()))
                text.pop_back();
        } else if (marker != '+' && kind != '{') {
            // lstrip_blocks: drop the indentation before a block or comment tag alone on its line.
            const std::size_t lineBegin = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
            // lineBegin > 0 means a newline lies within this text. Otherwise the line began
            // earlier, and only lineStarting knows whether a tag stands before this text on it.
            // For "a\n  {% if x %}" lineBegin is 2 and the text shrinks to "a\n".
            if (lineBegin > 0 || lineStarting) {
                bool blank = lineBegin < text.size();
                for (std::size_t i = lineBegin; i < text.size() && blank; ++i)
                    blank = isSpace(text[i]);
                if (blank)
                    text.erase(lineBegin);
            }
        }
        if (!text.empty())
            tokens.push_back({Token::Type::Text, std::move(text), pos});
        pos = tagStart + 2 + ((marker == '-' || marker == '+') ? 1 : 0);

        if (kind == '#') {
            const std::size_t end = src.find("#}", pos);
            if (end == std::string::npos)
                fail("missing end of comment tag", tagStart);
            // The search began after the opening marker, so in "{#-#}" the minus counts for the
            // opening side only.
            const char endMarker = end > pos ? src[end - 1] : '\0';
            pos = end + 2;
            if (endMarker == '-') {
                while (pos < src.size() && isSpace(src[pos]))
                    ++pos;
            } else if (endMarker != '+' && pos < src.size() && src[pos] == '\n') {
                ++pos;
            }
            // True when the trimming above consumed a newline last, so the next tag's indentation
            // can be stripped.
            lineStarting = pos > 0 && src[pos - 1] == '\n';
            continue;
        }
        tokens.push_back({kind == '{' ? Token::Type::OutputBegin : Token::Type::BlockBegin, {}, tagStart});
        lexTag(pos, kind == '{' ? Token::Type::OutputEnd : Token::Type::BlockEnd, tokens, lineStarting);
    }
    tokens.push_back({Token::Type::End, {}, src.size()});
    return tokens;
}

// Reads one tag from pos up to and including its closer, and leaves pos where the following text
// begins. depth counts open brackets, and the closer is recognized only at depth 0: in {{ {'a':
// {}} }} the first "}}" closes two dicts and only the second ends the tag.
void Lexer::lexTag(std::size_t& pos, Token::Type endType, std::vector<Token>& tokens, bool& lineStarting)
{
    const std::string& src = m_source;
    const std::string_view closer = endType == Token::Type::OutputEnd ? "}}" : "%}";
    int depth = 0;
    while (true) {
        while (pos < src.size() && isSpace(src[pos]))
            ++pos;
        if (pos >= src.size())
            fail(endType == Token::Type::OutputEnd ? "unexpected end of template, expected '}}'"
                                                   : "unexpected end of template, expected '%}'",
                 pos);
        if (depth == 0) {
            // A minus belongs to the closer only when the closer follows directly; otherwise it is
            // an operator. The plus form exists for block tags only. compare() shortens its range
            // at the end of the source, so no length check is needed.
            const bool minus = src.compare(pos, 1, "-") == 0 && src.compare(pos + 1, 2, closer) == 0;
            const bool plus = src.compare(pos, 1, "+") == 0 && src.compare(pos + 1, 2, closer) == 0
                && endType == Token::Type::BlockEnd;
            if (minus || plus || src.compare(pos, 2, closer) == 0) {
                tokens.push_back({endType, {}, pos});
                pos += (minus || plus) ? 3 : 2;
                if (minus) {
                    while (pos < src.size() && isSpace(src[pos]))
                        ++pos;
                } else if (!plus && endType == Token::Type::BlockEnd && pos < src.size() && src[pos] == '\n') {
                    ++pos;  // trim_blocks
                }
                lineStarting = pos > 0 && src[pos - 1] == '\n';
                return;
            }
        }
        const std::size_t start = pos;
        const char c = src[pos];
        if (isNameStart(c)) {
            while (pos < src.size() && isNameChar(src[pos]))
                ++pos;
            // Keywords such as if, and or not come out as names as well.
            tokens.push_back({Token::Type::Name, src.substr(start, pos - start), start});
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            std::string digits;
            // Underscores between digits are dropped: 1_000 gives "1000".
            while (pos < src.size() && (std::isdigit(static_cast<unsigned char>(src[pos])) || src[pos] == '_'))
                if (src[pos++] != '_')
                    digits += src[pos - 1];
            bool isFloat = false;
            // The dot belongs to the number only when a digit follows, so in items.0.name the 0
            // stays an integer and the dot becomes an operator.
            if (pos + 1 < src.size() && src[pos] == '.' && std::isdigit(static_cast<unsigned char>(src[pos + 1]))) {
                isFloat = true;
                digits += src[pos++];
                while (pos < src.size() && std::isdigit(static_cast<unsigned char>(src[pos])))
                    digits += src[pos++];
            }
            if (pos < src.size() && (src[pos] == 'e' || src[pos] == 'E')) {
                // Looks ahead without moving pos, because an "e" without digits is not an
                // exponent: 2e gives the integer 2 and the name e, while 1e-3 is one float.
                std::size_t p = pos + 1;
                if (p < src.size() && (src[p] == '+' || src[p] == '-'))
                    ++p;
                if (p < src.size() && std::isdigit(static_cast<unsigned char>(src[p]))) {
                    isFloat = true;
                    digits += src.substr(pos, p - pos);
                    pos = p;
                    while (pos < src.size() && std::isdigit(static_cast<unsigned char>(src[pos])))
                        digits += src[pos++];
                }
            }
            tokens.push_back({isFloat ? Token::Type::Float : Token::Type::Integer, digits, start});
        } else if (c == '\'' || c == '"') {
            std::string value;
            ++pos;
            while (true) {
                // Reported at the opening quote, since the end of the source would say little
                // about the cause.
                if (pos >= src.size())
                    fail("unterminated string", start);
                const char ch = src[pos++];
                if (ch == c)
                    break;
                if (ch != '\\') {
                    value += ch;
                    continue;
                }
                if (pos >= src.size())
                    fail("unterminated string", start);
                const char esc = src[pos++];
                switch (esc) {
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'r': value += '\r'; break;
                case '\\': value += '\\'; break;
                case '\'': value += '\''; break;
                case '"': value += '"'; break;
                case 'a': value += '\a'; break;
                case 'b': value += '\b'; break;
                case 'f': value += '\f'; break;
                case 'v': value += '\v'; break;
                case '0': value += '\0'; break;
                // A backslash before a line break joins the lines and adds nothing to the value.
                case '\n': break;
                case 'x':
                case 'u':
                case 'U': {
                    const int width = esc == 'x' ? 2 : esc == 'u' ? 4 : 8;
                    char32_t cp = 0;
                    for (int i = 0; i < width; ++i) {
                        // The end of the source counts as an invalid digit.
                        const int h = pos < src.size() ? hexValue(src[pos]) : -1;
                        if (h < 0)
                            fail("malformed escape in string", pos);
                        cp = cp * 16 + static_cast<char32_t>(h);
                        ++pos;
                    }
                    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                        fail("escape outside Unicode in string", pos);
                    utf8::append(value, cp);
                    break;
                }
                default:
                    // Unknown escapes keep their backslash, as in Python: '\d' remains two
                    // characters.
                    value += '\\';
                    value += esc;
                }
            }
            tokens.push_back({Token::Type::String, std::move(value), start});
        } else {
            std::string op;
            for (const auto two : kTwoCharOperators)
                if (src.compare(pos, 2, two) == 0)
                    op = two;
            if (op.empty() && kOneCharOperators.find(c) != std::string_view::npos)
                op = std::string(1, c);
            if (op.empty())
                fail(std::string("unexpected character '") + c + "'", pos);
            // An unmatched closing bracket leaves depth at 0 and is still emitted as a token, so
            // this function does not reject it.
            if (op == "(" || op == "[" || op == "{")
                ++depth;
            else if ((op == ")" || op == "]" || op == "}") && depth > 0)
                --depth;
            pos += op.size();
            tokens.push_back({Token::Type::Operator, std::move(op), start});
        }
    }
}

} // namespace qm::runtime::jinja
