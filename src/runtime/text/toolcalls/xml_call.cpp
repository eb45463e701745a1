/*
 * Turns the function elements of one block into calls, building each arguments object as JSON
 * text. Parsing goes inward: parseXmlToolCalls cuts out the functions, parseFunction cuts out
 * their parameters, and convertParameterValue writes each value in the type the tool's schema
 * names. Values are plain text, so a Python-style list or dict is also tried through
 * PythonLiteral, and what does not fit its type becomes a JSON string. Stray text between the
 * elements makes the whole block malformed.
 */
#include "runtime/text/toolcalls/xml_call.h"

#include "runtime/text/utf8_text.h"

#include <algorithm>
#include <cctype>

namespace qm::runtime {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kParameterOpen = "<parameter=";
constexpr std::string_view kParameterClose = "</parameter>";

std::string trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    // The cast matters because std::isspace is undefined for negative char values, which bytes
    // above 0x7F can have.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Returns the text quoted and escaped. Malformed UTF-8 is replaced first, because the library's
// default dump throws on it; the replace handler guards the dump itself in the same way.
std::string jsonString(const std::string& text)
{
    return Json(utf8::sanitize(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The schema "type" of a tool's parameter, or null when the tool or parameter is unknown.
Json parameterType(const Json& tools, const std::string& function, const std::string& parameter)
{
    if (!tools.is_array())
        return nullptr;
    for (const auto& tool : tools) {
        const Json& description = tool.is_object() && tool.contains("function") ? tool["function"] : tool;
        // Entries that are not objects are skipped before value() is called, since it throws on
        // them.
        if (!description.is_object() || description.value("name", "") != function)
            continue;
        // The first tool with this name decides; a missing schema or parameter ends the lookup
        // instead of moving on to the next tool.
        const auto parameters = description.find("parameters");
        if (parameters == description.end() || !parameters->is_object())
            return nullptr;
        const auto properties = parameters->find("properties");
        if (properties == parameters->end() || !properties->is_object())
            return nullptr;
        const auto property = properties->find(parameter);
        if (property == properties->end() || !property->is_object())
            return nullptr;
        // May be a string, a list of strings or null; convertParameterValue handles each, and null
        // leads to a string value.
        return property->value("type", Json());
    }
    return nullptr;
}

// Strips the one newline the format puts after the opening and before the closing tag.
std::string parameterText(std::string_view raw)
{
    // Stripping a single newline keeps the value's own blank lines and indentation: "\n\n  x\n"
    // becomes "\n  x". The second check looks at the shortened text, so a lone newline becomes
    // empty without being stripped twice.
    if (!raw.empty() && raw.front() == '\n')
        raw.remove_prefix(1);
    if (!raw.empty() && raw.back() == '\n')
        raw.remove_suffix(1);
    return std::string(raw);
}

// function starts with the name, directly followed by '>' and the body. Any malformed parameter
// gives nullopt for the whole function, so no call goes out with part of its arguments.
std::optional<ParsedToolCall> parseFunction(std::string_view function, const Json& tools)
{
    const std::size_t nameEnd = function.find('>');
    if (nameEnd == std::string_view::npos)
        return std::nullopt;
    const std::string name = trim(function.substr(0, nameEnd));
    if (name.empty())
        return std::nullopt;
    std::string_view body = function.substr(nameEnd + 1);

    std::string arguments = "{";
    bool first = true;
    std::size_t pos = body.find(kParameterOpen);
    // With no parameter, pos is npos and the min makes this check cover the whole body. A blank
    // body then yields "{}".
    if (trim(body.substr(0, std::min(pos, body.size()))) != "")
        return std::nullopt;
    while (pos != std::string_view::npos) {
        const std::size_t keyStart = pos + kParameterOpen.size();
        const std::size_t keyEnd = body.find('>', keyStart);
        if (keyEnd == std::string_view::npos)
            return std::nullopt;
        const std::string key = trim(body.substr(keyStart, keyEnd - keyStart));
        if (key.empty())
            return std::nullopt;
        const std::size_t valueStart = keyEnd + 1;
        std::size_t valueEnd = body.find(kParameterClose, valueStart);
        const std::size_t nextOpen = body.find(kParameterOpen, valueStart);
        std::size_t resume = 0;
        // The nearest closing tag may belong to a later parameter. If a holds 1 with no closing
        // tag and b holds 2 with one, the search from a finds b's closing tag; b's opening tag
        // comes first, so a ends there with the value 1.
        if (valueEnd == std::string_view::npos || (nextOpen != std::string_view::npos && nextOpen < valueEnd)) {
            // A parameter without its closing tag ends where the next one starts.
            valueEnd = nextOpen == std::string_view::npos ? body.size() : nextOpen;
            // Resuming at the opening tag itself lets the search below find that parameter.
            resume = valueEnd;
        } else {
            resume = valueEnd + kParameterClose.size();
        }
        const std::string value = parameterText(body.substr(valueStart, valueEnd - valueStart));
        // The converted value is already JSON text and is inserted as it stands, so a number
        // written 1.50 stays 1.50.
        arguments += (first ? "" : ", ") + jsonString(key) + ": "
            + convertParameterValue(value, parameterType(tools, name, key));
        first = false;
        pos = body.find(kParameterOpen, resume);
        // Only whitespace may stand between parameters, or after the last one, where the min again
        // stands in for npos.
        if (trim(body.substr(resume, std::min(pos, body.size()) - resume)) != "")
            return std::nullopt;
    }
    arguments += "}";
    return ParsedToolCall{name, std::move(arguments)};
}

// A Python literal, read into JSON.
class PythonLiteral final {
public:
    explicit PythonLiteral(std::string_view text)
        : m_text(text)
    {
    }

    std::optional<Json> parse()
    {
        auto value = parseValue(0);
        skipSpace();
        // The literal must use up the whole text, so "[1] x" is refused.
        if (!value || m_pos != m_text.size())
            return std::nullopt;
        return value;
    }

private:
    void skipSpace()
    {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos])))
            ++m_pos;
    }

    // Consumes c if it comes next after any whitespace. The whitespace stays consumed even without
    // a match.
    bool take(char c)
    {
        skipSpace();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // Recursive descent from m_pos, which is left just behind the value on success. After a
    // failure the position means nothing, and the callers give up too.
    std::optional<Json> parseValue(int depth)
    {
        // Bounds the recursion so that deeply nested input cannot exhaust the stack. The outermost
        // value has depth 0, so 65 nested lists pass and 66 do not.
        if (depth > 64)
            return std::nullopt;
        skipSpace();
        if (m_pos >= m_text.size())
            return std::nullopt;
        const char c = m_text[m_pos];
        if (c == '[' || c == '(') {
            const char close = c == '[' ? ']' : ')';
            ++m_pos;
            Json array = Json::array();
            // Testing for the closing bracket on each round accepts empty lists and a trailing
            // comma, so the tuple (1,) becomes [1].
            while (!take(close)) {
                auto item = parseValue(depth + 1);
                if (!item)
                    return std::nullopt;
                array.push_back(std::move(*item));
                if (!take(',')) {
                    if (!take(close))
                        return std::nullopt;
                    break;
                }
            }
            return array;
        }
        if (c == '{') {
            ++m_pos;
            Json object = Json::object();
            while (!take('}')) {
                auto key = parseValue(depth + 1);
                // JSON keys are strings, so a dict such as {1: 2} is refused.
                if (!key || !key->is_string() || !take(':'))
                    return std::nullopt;
                auto value = parseValue(depth + 1);
                if (!value)
                    return std::nullopt;
                // A repeated key takes its last value, as in Python.
                object[key->get<std::string>()] = std::move(*value);
                if (!take(',')) {
                    if (!take('}'))
                        return std::nullopt;
                    break;
                }
            }
            return object;
        }
        if (c == '\'' || c == '"')
            return parseString(c);
        // The words are matched as prefixes. In "Truex" the leftover x makes the caller fail, so
        // no check of the following character is needed here.
        for (const auto& [word, value] : {std::pair<std::string_view, Json>{"True", true}, {"False", false}, {"None", nullptr}}) {
            if (m_text.substr(m_pos, word.size()) == word) {
                m_pos += word.size();
                return value;
            }
        }
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '.'
                                         || m_text[m_pos] == '-' || m_text[m_pos] == '+'))
            ++m_pos;
        // The JSON parser judges the collected run, so -3 and 1e-5 pass while +5, 0x10 and .5 are
        // refused. The is_number test also turns away lowercase true, which is valid JSON but no
        // Python literal.
        const Json number = Json::parse(m_text.substr(start, m_pos - start), nullptr, false);
        if (number.is_discarded() || !number.is_number())
            return std::nullopt;
        return number;
    }

    // Starts at the opening quote and ends at the next unescaped quote of the same kind; the other
    // kind is ordinary content, as in "it's".
    std::optional<Json> parseString(char quote)
    {
        std::string out;
        for (++m_pos; m_pos < m_text.size(); ++m_pos) {
            const char c = m_text[m_pos];
            if (c == quote) {
                ++m_pos;
                return Json(out);
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (++m_pos >= m_text.size())
                return std::nullopt;
            switch (m_text[m_pos]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            // Dropping the backslash and keeping the character covers escaped quotes and an
            // escaped backslash.
            default: out += m_text[m_pos];
            }
        }
        return std::nullopt;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

} // namespace

std::optional<std::string> pythonLiteralToJson(std::string_view text)
{
    auto value = PythonLiteral(text).parse();
    // dump() throws on malformed UTF-8, so the source is checked first. Reading escapes removes or
    // replaces ASCII characters alone, so valid text stays valid.
    if (!value || !utf8::isValid(text))
        return std::nullopt;
    return value->dump();
}

// Picks one type name, then returns the value as JSON text of that type. Numbers, objects and
// arrays that already parse as JSON are returned as written, without surrounding whitespace.
std::string convertParameterValue(const std::string& value, const Json& schemaType)
{
    std::string type;
    if (schemaType.is_string()) {
        type = lower(schemaType.get<std::string>());
    } else if (schemaType.is_array()) {
        // The first entry other than null is used: ["null", "integer"] gives integer.
        for (const auto& entry : schemaType)
            if (entry.is_string() && lower(entry.get<std::string>()) != "null") {
                type = lower(entry.get<std::string>());
                break;
            }
    }
    const std::string trimmed = trim(value);
    // This comes before the null test, so a string parameter with the text null stays the string
    // "null". The untrimmed value is used, because whitespace is part of a string.
    if (type.empty() || type == "string" || type == "str" || type == "text" || type == "enum")
        return jsonString(value);
    if (lower(trimmed) == "null")
        return "null";
    if (type == "integer" || type == "int") {
        const Json parsed = Json::parse(trimmed, nullptr, false);
        // 3.0 parses as a floating-point number, so for an integer parameter it becomes the string
        // "3.0".
        if (!parsed.is_discarded() && (parsed.is_number_integer() || parsed.is_number_unsigned()))
            return trimmed;
        return jsonString(value);
    }
    if (type == "number" || type == "float" || type == "double") {
        const Json parsed = Json::parse(trimmed, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_number())
            return trimmed;
        return jsonString(value);
    }
    if (type == "boolean" || type == "bool") {
        // Lowercasing also accepts Python's True and False.
        const std::string word = lower(trimmed);
        if (word == "true" || word == "false")
            return word;
        return jsonString(value);
    }
    if (type == "object" || type == "array" || type == "dict" || type == "list") {
        const bool wantObject = type == "object" || type == "dict";
        const Json parsed = Json::parse(trimmed, nullptr, false);
        if (!parsed.is_discarded() && (wantObject ? parsed.is_object() : parsed.is_array()))
            return trimmed;
        // Text that is not the wanted JSON may be a Python literal: {'a': True} becomes
        // {"a":true}. The result's kind is checked again, since a literal may also be a plain
        // number or string.
        if (auto literal = pythonLiteralToJson(trimmed)) {
            const Json converted = Json::parse(*literal);
            if (wantObject ? converted.is_object() : converted.is_array())
                return *literal;
        }
        return jsonString(value);
    }
    return jsonString(value);
}

// All or nothing: one malformed function, or text around the functions, discards the calls already
// read, and the caller then passes the block on as text.
std::vector<ParsedToolCall> parseXmlToolCalls(std::string_view inner, const Json& tools)
{
    std::vector<ParsedToolCall> calls;
    std::size_t pos = inner.find(kFunctionOpen);
    if (pos == std::string_view::npos || trim(inner.substr(0, pos)) != "")
        return {};
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + kFunctionOpen.size();
        const std::size_t end = inner.find(kFunctionClose, start);
        if (end == std::string_view::npos)
            return {};
        auto call = parseFunction(inner.substr(start, end - start), tools);
        if (!call)
            return {};
        calls.push_back(std::move(*call));
        const std::size_t after = end + kFunctionClose.size();
        pos = inner.find(kFunctionOpen, after);
        // After the last function pos is npos, so this checks everything up to the end of the
        // block.
        if (trim(inner.substr(after, std::min(pos, inner.size()) - after)) != "")
            return {};
    }
    return calls;
}

} // namespace qm::runtime
