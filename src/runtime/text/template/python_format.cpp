/*
 * Turns template values into text along two paths: Python-style text for printing and JSON for
 * serialising. toStr and repr call each other: repr quotes strings and walks containers, while
 * toStr handles the remaining kinds and leaves a top-level string bare. toJson starts appendJson
 * at depth 0, and that recurses through arrays and objects, appending to one shared string.
 * floatRepr serves both paths, so finite floats read the same in each. Nothing is kept between
 * calls.
 */
#include "runtime/text/template/python_format.h"

#include "runtime/text/utf8_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace qm::runtime::jinja {

namespace {

// Python's str.isprintable() for the characters repr() writes as they are (approximate
// outside Latin-1: separators and format characters of the BMP are escaped).
bool isPrintable(char32_t cp)
{
    // The range from 0x80 runs up to 0xA0 to take in the no-break space along with the C1
    // controls; 0xAD is the soft hyphen.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD)
        return false;
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F)
        || cp == 0x3000 || cp == 0xFEFF || cp == 0x1680 || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    return true;
}

std::string quoteString(const std::string& text)
{
    const bool hasSingle = text.find('\'') != std::string::npos;
    const bool hasDouble = text.find('"') != std::string::npos;
    // Double quotes are used only when they save escaping: it's becomes "it's", while text holding
    // both kinds stays in single quotes with each ' written as \'. The other kind of quote is
    // never escaped.
    const char quote = hasSingle && !hasDouble ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t pos = 0; pos < text.size();) {
        const utf8::Step step = utf8::decodeAt(text, pos);
        // An undecodable sequence is shown as U+FFFD instead of failing. The loop moves on by
        // step.length in both cases, so that length must never be zero.
        const char32_t cp = step.status == utf8::Status::Valid ? step.codePoint : 0xFFFD;
        pos += step.length;
        char buffer[16];
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (isPrintable(cp)) {
            utf8::append(out, cp);
        } else {
            if (cp <= 0xFF)
                std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
            else if (cp <= 0xFFFF)
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
            else
                std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
            out += buffer;
        }
    }
    out += quote;
    return out;
}

void appendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // Plain char may be signed, so without the cast UTF-8 bytes from 0x80 up would be
            // negative and land in this branch. With it they are copied through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendJson(std::string& out, const Value& value, const JsonOptions& options, int depth)
{
    // Bounds the recursion: the root is depth 0, so a value at depth 512 is still written and one
    // at 513 throws.
    if (depth > 512)
        throw std::invalid_argument("value nested too deeply for JSON");
    // Does nothing without an indent, which keeps the output on one line. An indent of 0 still
    // breaks lines but adds no spaces; an indent of 2 at level 3 adds six.
    const auto newline = [&](int level) {
        if (!options.indent)
            return;
        out += '\n';
        out.append(static_cast<std::size_t>(*options.indent * level), ' ');
    };
    // An empty separator means the default. With an indent the line break follows the comma, so
    // the default drops its space to avoid trailing blanks. The reference keeps the chosen
    // temporary alive until the function returns.
    const std::string& itemSeparator =
        options.itemSeparator.empty() ? (options.indent ? std::string(",") : std::string(", ")) : options.itemSeparator;
    switch (value.kind()) {
    case Value::Kind::None:
        out += "null";
        return;
    case Value::Kind::Boolean:
        out += value.boolean() ? "true" : "false";
        return;
    case Value::Kind::Integer:
        out += std::to_string(value.integer());
        return;
    case Value::Kind::Float: {
        const double d = value.number();
        // floatRepr would give Python's "nan" and "inf", so the JSON spellings are chosen before
        // it is called.
        if (std::isnan(d))
            out += "NaN";
        else if (std::isinf(d))
            out += d > 0 ? "Infinity" : "-Infinity";
        else
            out += floatRepr(d);
        return;
    }
    case Value::Kind::String:
        appendJsonString(out, value.string());
        return;
    case Value::Kind::Array: {
        const Array& items = value.array();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += itemSeparator;
            newline(depth + 1);
            appendJson(out, items[i], options, depth + 1);
        }
        // The closing bracket goes back to the parent's level. With an indent of 2, the list [1,
        // 2] at depth 0 puts its items two spaces in and "]" at column zero.
        newline(depth);
        out += ']';
        return;
    }
    case Value::Kind::Object:
    case Value::Kind::Namespace: {
        if (value.kind() == Value::Kind::Namespace)
            throw std::invalid_argument("Object of type Namespace is not JSON serializable");
        // Pointers are sorted rather than the entries, so the value keeps its own key order and
        // nothing is copied. They stay valid because the object is not changed here.
        std::vector<const std::pair<std::string, Value>*> entries;
        for (const auto& entry : value.object().entries)
            entries.push_back(&entry);
        if (options.sortKeys)
            std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
        if (entries.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0)
                out += itemSeparator;
            newline(depth + 1);
            appendJsonString(out, entries[i]->first);
            out += options.keySeparator;
            appendJson(out, entries[i]->second, options, depth + 1);
        }
        newline(depth);
        out += '}';
        return;
    }
    case Value::Kind::Undefined:
        throw std::invalid_argument("Object of type Undefined is not JSON serializable");
    case Value::Kind::Function:
        throw std::invalid_argument("Object of type function is not JSON serializable");
    }
}

} // namespace

std::string floatRepr(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // Minus zero compares equal to 0.0, so only signbit can tell the two apart.
    if (value == 0.0)
        return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then Python's layout: plain between 1e-4 and 1e16.
    char buffer[64];
    // Scientific form gives one digit before the point, so digits and exponent can be split apart
    // and laid out again. For 12.5 it is "1.25e+01", leaving digits "125" and exponent 1.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, result.ptr);
    const bool negative = sci[0] == '-';
    if (negative)
        sci.erase(0, 1);
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // 0.00015 has digits "15" and exponent -4, so three zeros go between the point and the
            // digits.
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            // All digits lie before the point: 1500 has digits "15" and exponent 3, so two zeros
            // are added. The ".0" keeps a whole float distinct from an integer.
            out += digits + std::string(static_cast<std::size_t>(exponent + 1 - static_cast<int>(digits.size())), '0')
                + ".0";
        } else {
            // The point falls inside the digits: "125" with exponent 1 splits after two digits
            // into "12.5".
            out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "."
                + digits.substr(static_cast<std::size_t>(exponent + 1));
        }
        return out;
    }
    out += digits.substr(0, 1);
    // A single digit gets no point, so 0.00001 becomes "1e-05" and not "1.0e-05".
    if (digits.size() > 1)
        out += "." + digits.substr(1);
    char exp[16];
    // The exponent has at least two digits and an explicit sign, as in "e-05" or "e+16"; a third
    // digit is kept when needed.
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

std::string repr(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::String:
        return quoteString(value.string());
    case Value::Kind::Array: {
        std::string out = "[";
        const Array& items = value.array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += ", ";
            // Items go through repr, not toStr, so strings inside a list are quoted even though
            // the same string printed alone is not.
            out += repr(items[i]);
        }
        return out + "]";
    }
    case Value::Kind::Object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.object().entries) {
            if (!first)
                out += ", ";
            first = false;
            out += quoteString(key) + ": " + repr(item);
        }
        return out + "}";
    }
    // This cannot loop with toStr, which calls back only for containers, and those are handled
    // above or wrapped as an Object first.
    default:
        return toStr(value);
    }
}

std::string toStr(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Undefined:
        return {};
    case Value::Kind::None:
        return "None";
    case Value::Kind::Boolean:
        return value.boolean() ? "True" : "False";
    case Value::Kind::Integer:
        return std::to_string(value.integer());
    case Value::Kind::Float:
        return floatRepr(value.number());
    case Value::Kind::String:
        return value.string();
    case Value::Kind::Array:
    case Value::Kind::Object:
        return repr(value);
    case Value::Kind::Namespace:
        // Rewrapping the contents as an Object sends them to the dict branch of repr, giving for
        // example <Namespace {'a': 1}>.
        return "<Namespace " + repr(Value::object(value.namespaceObject())) + ">";
    case Value::Kind::Function:
        return "<function>";
    }
    return {};
}

std::string toJson(const Value& value, const JsonOptions& options)
{
    // If appendJson throws, the partial text is dropped with this local, so callers never see half
    // a document.
    std::string out;
    appendJson(out, value, options, 0);
    return out;
}

} // namespace qm::runtime::jinja
