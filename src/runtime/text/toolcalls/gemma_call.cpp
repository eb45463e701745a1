#include "runtime/text/toolcalls/gemma_call.h"

#include "runtime/text/utf8_text.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace qm::runtime {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxDepth = 100;

std::string jsonString(std::string_view text)
{
    return Json(utf8::sanitize(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads one value at a time from the call text and appends its JSON form; any error leaves
// ok() false and the rest is not read.
class ArgumentReader {
public:
    explicit ArgumentReader(std::string_view text)
        : m_text(text)
    {
    }

    bool ok() const { return m_ok; }
    bool atEnd()
    {
        skipSpace();
        return m_pos == m_text.size();
    }

    void readObject(std::string& out, int depth)
    {
        readItems(out, '{', '}', depth, [&] {
            readKey(out);
            skipSpace();
            if (expect(':')) {
                out += ": ";
                readValue(out, depth + 1);
            }
        });
    }

private:
    void readValue(std::string& out, int depth)
    {
        skipSpace();
        if (m_pos == m_text.size())
            return fail();
        if (m_text.substr(m_pos).starts_with(kGemmaQuote))
            return readString(out);
        if (m_text[m_pos] == '{')
            return readObject(out, depth);
        if (m_text[m_pos] == '[')
            return readArray(out, depth);
        readScalar(out);
    }

    void readArray(std::string& out, int depth)
    {
        readItems(out, '[', ']', depth, [&] { readValue(out, depth + 1); });
    }

    // open item (, item)* close, written out with ", " between the items.
    template <typename ReadItem>
    void readItems(std::string& out, char open, char close, int depth, ReadItem readItem)
    {
        if (!expect(open) || !deeper(depth))
            return;
        out += open;
        skipSpace();
        if (take(close)) {
            out += close;
            return;
        }
        for (bool first = true; m_ok; first = false) {
            if (!first)
                out += ", ";
            readItem();
            skipSpace();
            if (take(close)) {
                out += close;
                return;
            }
            expect(',');
            skipSpace();
        }
    }

    void readString(std::string& out)
    {
        const std::size_t begin = m_pos + kGemmaQuote.size();
        const std::size_t end = m_text.find(kGemmaQuote, begin);
        if (end == std::string_view::npos)
            return fail();
        out += jsonString(m_text.substr(begin, end - begin));
        m_pos = end + kGemmaQuote.size();
    }

    // true, false, None/null or a number, kept as written when it is valid JSON.
    void readScalar(std::string& out)
    {
        const std::size_t begin = m_pos;
        while (m_pos < m_text.size() && std::string_view(",}] \t\r\n").find(m_text[m_pos]) == std::string_view::npos)
            ++m_pos;
        const std::string_view token = m_text.substr(begin, m_pos - begin);
        if (token == "true" || token == "false" || token == "null") {
            out += token;
            return;
        }
        if (token == "None") {
            out += "null";
            return;
        }
        const Json number = Json::parse(token, nullptr, false);
        if (!number.is_number())
            return fail();
        out += token;
    }

    void readKey(std::string& out)
    {
        if (m_text.substr(m_pos).starts_with(kGemmaQuote))
            return readString(out);
        const std::size_t begin = m_pos;
        while (m_pos < m_text.size() && std::string_view(":{}[],").find(m_text[m_pos]) == std::string_view::npos)
            ++m_pos;
        std::string_view key = m_text.substr(begin, m_pos - begin);
        while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back())))
            key.remove_suffix(1);
        if (key.empty())
            return fail();
        out += jsonString(key);
    }

    bool deeper(int depth)
    {
        if (depth >= kMaxDepth)
            fail();
        return m_ok;
    }

    void skipSpace()
    {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos])))
            ++m_pos;
    }

    bool take(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    bool expect(char c)
    {
        if (!take(c))
            fail();
        return m_ok;
    }

    void fail()
    {
        m_ok = false;
        m_pos = m_text.size();
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

} // namespace

std::optional<ParsedToolCall> parseGemmaToolCall(std::string_view text)
{
    constexpr std::string_view kCall = "call:";
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    if (!text.starts_with(kCall))
        return std::nullopt;
    text.remove_prefix(kCall.size());
    const std::size_t brace = text.find('{');
    if (brace == 0 || brace == std::string_view::npos)
        return std::nullopt;
    const std::string_view name = text.substr(0, brace);
    for (const char c : name)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '<' || c == '"')
            return std::nullopt;
    ArgumentReader reader(text.substr(brace));
    std::string arguments;
    reader.readObject(arguments, 0);
    if (!reader.ok() || !reader.atEnd())
        return std::nullopt;
    return ParsedToolCall{utf8::sanitize(name), std::move(arguments)};
}

} // namespace qm::runtime
