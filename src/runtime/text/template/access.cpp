#include "runtime/text/template/builtins.h"
#include "runtime/text/template/limits.h"
#include "runtime/text/template/python_format.h"
#include "runtime/text/utf8_text.h"

#include <algorithm>
#include <cctype>

namespace qm::runtime::jinja {

namespace {

const Value* namedArg(const CallArgs& args, std::size_t position, const char* name)
{
    if (position < args.positional.size())
        return &args.positional[position];
    for (const auto& [key, value] : args.named)
        if (key == name)
            return &value;
    return nullptr;
}

const std::string& stringArg(const CallArgs& args, std::size_t position, const char* name, const char* method)
{
    const Value* value = namedArg(args, position, name);
    if (!value || !value->isString())
        throw EvalError(std::string(method) + "() needs a string argument");
    return value->string();
}

bool affixMatches(const std::string& text, const Value& affix, bool prefix)
{
    const auto matches = [&](const Value& candidate) {
        if (!candidate.isString())
            throw EvalError("startswith/endswith takes a string or a tuple of strings");
        const std::string& s = candidate.string();
        if (s.size() > text.size())
            return false;
        return prefix ? text.compare(0, s.size(), s) == 0 : text.compare(text.size() - s.size(), s.size(), s) == 0;
    };
    if (affix.isArray())
        return std::any_of(affix.array().begin(), affix.array().end(), matches);
    return matches(affix);
}

Value splitString(const std::string& text, const CallArgs& args, bool fromRight)
{
    const Value* sep = namedArg(args, 0, "sep");
    const Value* maxArg = namedArg(args, 1, "maxsplit");
    std::int64_t maxSplit = maxArg && maxArg->isNumber() ? maxArg->integer() : -1;
    Array parts;
    if (!sep || sep->isNone()) {
        // Runs of whitespace; no empty parts.
        const std::string stripped = pyStrip(text, Value::none(), true, true);
        const std::u32string cps = codePoints(stripped);
        std::u32string current;
        for (std::size_t i = 0; i < cps.size(); ++i) {
            const bool space = pyStrip(utf8::fromCodePoints(std::u32string(1, cps[i])), Value::none(), true, true).empty();
            if (space && (maxSplit < 0 || static_cast<std::int64_t>(parts.size()) < maxSplit)) {
                if (!current.empty())
                    parts.push_back(Value(utf8::fromCodePoints(current)));
                current.clear();
                continue;
            }
            current += cps[i];
        }
        if (!current.empty())
            parts.push_back(Value(utf8::fromCodePoints(current)));
        return Value::array(std::move(parts));
    }
    if (!sep->isString())
        throw EvalError("must be str or None, not " + sep->typeName());
    const std::string& separator = sep->string();
    if (separator.empty())
        throw EvalError("empty separator");
    if (!fromRight) {
        std::size_t start = 0;
        while (maxSplit < 0 || static_cast<std::int64_t>(parts.size()) < maxSplit) {
            const std::size_t found = text.find(separator, start);
            if (found == std::string::npos)
                break;
            parts.push_back(Value(text.substr(start, found - start)));
            start = found + separator.size();
        }
        parts.push_back(Value(text.substr(start)));
        return Value::array(std::move(parts));
    }
    std::size_t end = text.size();
    Array reversed;
    while (maxSplit < 0 || static_cast<std::int64_t>(reversed.size()) < maxSplit) {
        if (end < separator.size())
            break;
        const std::size_t found = text.rfind(separator, end - separator.size());
        if (found == std::string::npos)
            break;
        reversed.push_back(Value(text.substr(found + separator.size(), end - found - separator.size())));
        end = found;
    }
    reversed.push_back(Value(text.substr(0, end)));
    return Value::array(Array(reversed.rbegin(), reversed.rend()));
}

std::string asciiCase(std::string text, bool upper)
{
    for (char& c : text)
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Value stringMethod(const std::string& text, const std::string& name)
{
    using Fn = Value (*)(const std::string&, const CallArgs&);
    static const std::vector<std::pair<std::string, Fn>> methods = {
        {"startswith", [](const std::string& s, const CallArgs& a) {
             const Value* v = namedArg(a, 0, "prefix");
             if (!v)
                 throw EvalError("startswith() takes at least 1 argument");
             return Value(affixMatches(s, *v, true));
         }},
        {"endswith", [](const std::string& s, const CallArgs& a) {
             const Value* v = namedArg(a, 0, "suffix");
             if (!v)
                 throw EvalError("endswith() takes at least 1 argument");
             return Value(affixMatches(s, *v, false));
         }},
        {"split", [](const std::string& s, const CallArgs& a) { return splitString(s, a, false); }},
        {"rsplit", [](const std::string& s, const CallArgs& a) { return splitString(s, a, true); }},
        {"strip", [](const std::string& s, const CallArgs& a) {
             const Value* c = namedArg(a, 0, "chars");
             return Value(pyStrip(s, c ? *c : Value::none(), true, true));
         }},
        {"lstrip", [](const std::string& s, const CallArgs& a) {
             const Value* c = namedArg(a, 0, "chars");
             return Value(pyStrip(s, c ? *c : Value::none(), true, false));
         }},
        {"rstrip", [](const std::string& s, const CallArgs& a) {
             const Value* c = namedArg(a, 0, "chars");
             return Value(pyStrip(s, c ? *c : Value::none(), false, true));
         }},
        {"replace", [](const std::string& s, const CallArgs& a) {
             const Value* countArg = namedArg(a, 2, "count");
             return Value(pyReplace(s, stringArg(a, 0, "old", "replace"), stringArg(a, 1, "new", "replace"),
                                    countArg && countArg->isNumber() ? countArg->integer() : -1));
         }},
        {"upper", [](const std::string& s, const CallArgs&) { return Value(asciiCase(s, true)); }},
        {"lower", [](const std::string& s, const CallArgs&) { return Value(asciiCase(s, false)); }},
        {"title", [](const std::string& s, const CallArgs&) {
             std::string out = s;
             bool start = true;
             for (char& c : out) {
                 const bool alpha = std::isalpha(static_cast<unsigned char>(c));
                 c = static_cast<char>(alpha ? (start ? std::toupper(static_cast<unsigned char>(c))
                                                      : std::tolower(static_cast<unsigned char>(c)))
                                             : c);
                 start = !alpha;
             }
             return Value(out);
         }},
        {"capitalize", [](const std::string& s, const CallArgs&) {
             std::string out = asciiCase(s, false);
             if (!out.empty())
                 out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
             return Value(out);
         }},
        {"find", [](const std::string& s, const CallArgs& a) {
             const std::size_t found = s.find(stringArg(a, 0, "sub", "find"));
             if (found == std::string::npos)
                 return Value(-1);
             return Value(static_cast<std::int64_t>(utf8::codePointCount(std::string_view(s).substr(0, found))));
         }},
        {"count", [](const std::string& s, const CallArgs& a) {
             const std::string& sub = stringArg(a, 0, "sub", "count");
             if (sub.empty())
                 return Value(static_cast<std::int64_t>(utf8::codePointCount(s) + 1));
             std::int64_t n = 0;
             for (std::size_t pos = s.find(sub); pos != std::string::npos; pos = s.find(sub, pos + sub.size()))
                 ++n;
             return Value(n);
         }},
        {"join", [](const std::string& s, const CallArgs& a) {
             const Value* items = namedArg(a, 0, "iterable");
             if (!items)
                 throw EvalError("join() takes exactly one argument");
             std::string out;
             bool first = true;
             for (const Value& item : iterate(*items)) {
                 if (!item.isString())
                     throw EvalError("sequence item: expected str instance, " + item.typeName() + " found");
                 if (!first)
                     out += s;
                 first = false;
                 out += item.string();
             }
             return Value(out);
         }},
    };
    for (const auto& [methodName, fn] : methods) {
        if (methodName == name) {
            return Value::function([text, fn = fn](const CallArgs& args) { return fn(text, args); });
        }
    }
    return Value::undefined("'str object' has no attribute '" + name + "'");
}

Value dictMethod(const Value& dict, const std::string& name)
{
    if (name == "items" || name == "keys" || name == "values") {
        return Value::function([dict, name](const CallArgs&) {
            Array out;
            for (const auto& [key, value] : dict.object().entries) {
                if (name == "items")
                    out.push_back(Value::array({Value(key), value}));
                else
                    out.push_back(name == "keys" ? Value(key) : value);
            }
            return Value::array(std::move(out));
        });
    }
    if (name == "get") {
        return Value::function([dict](const CallArgs& args) {
            const Value* key = namedArg(args, 0, "key");
            if (!key)
                throw EvalError("get expected at least 1 argument");
            const Value* fallback = namedArg(args, 1, "default");
            if (key->isString())
                if (const Value* found = dict.object().find(key->string()))
                    return *found;
            return fallback ? *fallback : Value::none();
        });
    }
    return Value();
}

// Python's slice.indices(): normalized start, stop and step for a sequence of `length`.
void sliceIndices(std::int64_t length, const Value& startArg, const Value& stopArg, const Value& stepArg,
                  std::int64_t& start, std::int64_t& stop, std::int64_t& step)
{
    const auto intOf = [](const Value& v) {
        if (!v.isNumber() || v.kind() == Value::Kind::Float)
            throw EvalError("slice indices must be integers or None");
        return v.integer();
    };
    step = stepArg.isNone() ? 1 : intOf(stepArg);
    if (step == 0)
        throw EvalError("slice step cannot be zero");
    const auto clamp = [&](const Value& v, std::int64_t fallback) {
        if (v.isNone())
            return fallback;
        std::int64_t i = intOf(v);
        if (i < 0)
            i += length;
        if (step > 0)
            return std::clamp<std::int64_t>(i, 0, length);
        return std::clamp<std::int64_t>(i, -1, length - 1);
    };
    start = clamp(startArg, step > 0 ? 0 : length - 1);
    stop = clamp(stopArg, step > 0 ? length : -1);
}

} // namespace

void requireDefined(const Value& value)
{
    if (value.isUndefined())
        throw EvalError(value.undefinedHint());
}

Value getAttribute(const Value& object, const std::string& name)
{
    switch (object.kind()) {
    case Value::Kind::Undefined:
        requireDefined(object);
        break;
    case Value::Kind::Object: {
        Value method = dictMethod(object, name);
        if (!method.isUndefined())
            return method;
        if (const Value* found = object.object().find(name))
            return *found;
        return Value::undefined("'dict object' has no attribute '" + name + "'");
    }
    case Value::Kind::Namespace:
        if (const Value* found = object.namespaceObject().find(name))
            return *found;
        break;
    case Value::Kind::String:
        return stringMethod(object.string(), name);
    default:
        break;
    }
    return Value::undefined("'" + object.typeName() + " object' has no attribute '" + name + "'");
}

Value getItem(const Value& object, const Value& key)
{
    requireDefined(object);
    if (object.isObject()) {
        if (key.isString()) {
            if (const Value* found = object.object().find(key.string()))
                return *found;
            return getAttribute(object, key.string());
        }
        return Value::undefined("'dict object' has no attribute " + repr(key));
    }
    if (object.kind() == Value::Kind::Namespace && key.isString())
        return getAttribute(object, key.string());
    if ((object.isArray() || object.isString()) && key.isNumber() && key.kind() != Value::Kind::Float) {
        std::int64_t index = key.integer();
        if (object.isArray()) {
            const auto length = static_cast<std::int64_t>(object.array().size());
            if (index < 0)
                index += length;
            if (index >= 0 && index < length)
                return object.array()[static_cast<std::size_t>(index)];
        } else {
            const std::u32string cps = codePoints(object.string());
            const auto length = static_cast<std::int64_t>(cps.size());
            if (index < 0)
                index += length;
            if (index >= 0 && index < length)
                return Value(utf8::fromCodePoints(std::u32string(1, cps[static_cast<std::size_t>(index)])));
        }
        return Value::undefined(object.typeName() + " object has no element " + std::to_string(key.integer()));
    }
    if (key.isString())
        return getAttribute(object, key.string());
    return Value::undefined("'" + object.typeName() + " object' has no element " + repr(key));
}

Value slice(const Value& object, const Value& startArg, const Value& stopArg, const Value& stepArg)
{
    requireDefined(object);
    std::int64_t start = 0;
    std::int64_t stop = 0;
    std::int64_t step = 1;
    if (object.isArray()) {
        const Array& items = object.array();
        sliceIndices(static_cast<std::int64_t>(items.size()), startArg, stopArg, stepArg, start, stop, step);
        Array out;
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
            out.push_back(items[static_cast<std::size_t>(i)]);
        return Value::array(std::move(out));
    }
    if (object.isString()) {
        const std::u32string cps = codePoints(object.string());
        sliceIndices(static_cast<std::int64_t>(cps.size()), startArg, stopArg, stepArg, start, stop, step);
        std::u32string out;
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
            out += cps[static_cast<std::size_t>(i)];
        return Value(utf8::fromCodePoints(out));
    }
    throw EvalError("'" + object.typeName() + "' object is not subscriptable");
}

Array iterate(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Undefined:
        return {};
    case Value::Kind::Array:
        return value.array();
    case Value::Kind::Object: {
        Array keys;
        for (const auto& entry : value.object().entries)
            keys.push_back(Value(entry.first));
        return keys;
    }
    case Value::Kind::String: {
        checkListSize(utf8::codePointCount(value.string()));
        Array chars;
        for (const char32_t cp : codePoints(value.string()))
            chars.push_back(Value(utf8::fromCodePoints(std::u32string(1, cp))));
        return chars;
    }
    default:
        throw EvalError("'" + value.typeName() + "' object is not iterable");
    }
}

} // namespace qm::runtime::jinja
