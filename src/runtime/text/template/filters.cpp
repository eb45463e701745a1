/*
 * Implements the template filters as plain functions of one signature, looked up by name in a
 * single table. applyFilter() finds the entry and calls it with the input value, the evaluated
 * arguments and the context; map uses the context to call applyFilter() again for each item.
 * Filters read their arguments through arg() and flag(), which accept a keyword or a position. Bad
 * input is reported as EvalError, and results are returned as new values, so the input is left
 * unchanged.
 */
#include "runtime/text/template/builtins.h"
#include "runtime/text/template/limits.h"
#include "runtime/text/template/python_format.h"
#include "runtime/text/utf8_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_map>

namespace qm::runtime::jinja {

namespace {

using Filter = Value (*)(const Value& input, const CallArgs& args, Context& context);

// Looks for the keyword first and falls back to the position; null means the argument was not
// given. The pointer refers into args and is valid only while args lives. With
// join(attribute='name'), position 1 does not exist but the keyword is found.
const Value* arg(const CallArgs& args, std::size_t position, const char* name)
{
    for (const auto& [key, value] : args.named)
        if (key == name)
            return &value;
    return position < args.positional.size() ? &args.positional[position] : nullptr;
}

// A given argument counts by its truthiness, so 0 or '' switches the flag off; the fallback
// applies only when the argument is absent.
bool flag(const CallArgs& args, std::size_t position, const char* name, bool fallback = false)
{
    const Value* value = arg(args, position, name);
    return value ? value->truthy() : fallback;
}

// Works byte by byte. In the C locale only ASCII letters change, so the bytes of multi-byte UTF-8
// characters pass through as they are. The cast to unsigned char is needed because toupper and
// tolower are undefined for negative values.
std::string asciiCase(const std::string& text, bool upper)
{
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Turns a defined value into text, so that string filters also take numbers: 5|upper works on "5".
// The undefined check must come first, since toStr() would otherwise receive the undefined value.
std::string requireString(const Value& input, const char* filter)
{
    requireDefined(input);
    if (input.isString())
        return input.string();
    (void)filter;
    return toStr(input);
}

// Arguments after the first `skip` positional ones, for filters that pass them on.
CallArgs restArgs(const CallArgs& args, std::size_t skip)
{
    CallArgs rest;
    if (args.positional.size() > skip)
        rest.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(skip), args.positional.end());
    // Named arguments are passed on in full, whatever the number of skipped positions.
    rest.named = args.named;
    return rest;
}

// Attribute lookup by a dotted path ("a.b", "0"), as map/selectattr/sort do.
Value attributePath(const Value& item, const std::string& path)
{
    Value current = item;
    std::size_t start = 0;
    // The bound includes path.size(), so an empty path or a trailing dot still gives one last,
    // empty part: "a." looks up "a" and then "".
    while (start <= path.size()) {
        const std::size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        std::int64_t index = 0;
        const auto parsed = std::from_chars(part.data(), part.data() + part.size(), index);
        // A part is an index only when the whole of it parses as an integer: "0" asks for element
        // 0, while "0x" stays a string key.
        if (parsed.ec == std::errc() && parsed.ptr == part.data() + part.size())
            current = getItem(current, Value(index));
        else
            current = getItem(current, Value(part));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return current;
}

// Shared body of select, reject, selectattr and rejectattr: keep tells whether passing items stay
// or go, and byAttribute moves the test name from position 0 to 1. For selectattr('role',
// 'equalto', 'user') the attribute is "role", the test "equalto" and its arguments {"user"}. The
// output holds the whole items, not the attribute that was tested.
Value filterSelect(const Value& input, const CallArgs& args, bool keep, bool byAttribute)
{
    Array out;
    const std::size_t testPosition = byAttribute ? 1 : 0;
    std::string attribute;
    if (byAttribute) {
        if (args.positional.empty() || !args.positional[0].isString())
            throw EvalError("selectattr/rejectattr need an attribute name");
        attribute = args.positional[0].string();
    }
    const bool hasTestName = args.positional.size() > testPosition;
    if (hasTestName && !args.positional[testPosition].isString())
        throw EvalError("test name must be a string");
    const std::string testName = hasTestName ? args.positional[testPosition].string() : std::string();
    // Checked before the loop, so a wrong test name fails even when the input is empty.
    if (hasTestName && !hasTest(testName))
        throw EvalError("no test named '" + testName + "'");
    const CallArgs testArgs = restArgs(args, testPosition + 1);
    for (const Value& item : iterate(input)) {
        const Value subject = byAttribute ? attributePath(item, attribute) : item;
        // Without a test name the truthiness of the subject decides.
        const bool passed = hasTestName ? applyTest(testName, subject, testArgs) : subject.truthy();
        if (passed == keep)
            out.push_back(item);
    }
    return Value::array(std::move(out));
}

// Has two forms: map(attribute='a.b') extracts a value from each item, and map('upper') runs a
// filter on each item, handing it the remaining arguments. The attribute form wins when both are
// given.
Value filterMap(const Value& input, const CallArgs& args, Context& context)
{
    Array out;
    // Position 99 lies beyond a normal argument list, which makes attribute and default keyword
    // arguments; with position 0, map('upper') would be taken for an attribute.
    if (const Value* attribute = arg(args, 99, "attribute")) {
        if (!attribute->isString())
            throw EvalError("map attribute must be a string");
        const Value* fallback = arg(args, 99, "default");
        for (const Value& item : iterate(input)) {
            Value value = attributePath(item, attribute->string());
            // The default replaces only an undefined value; an attribute that is present but none
            // is kept.
            out.push_back(value.isUndefined() && fallback ? *fallback : value);
        }
        return Value::array(std::move(out));
    }
    if (args.positional.empty() || !args.positional[0].isString())
        throw EvalError("map needs a filter name or attribute=");
    const std::string name = args.positional[0].string();
    // As with test names, an unknown filter fails even for an empty input.
    if (!hasFilter(name))
        throw EvalError("no filter named '" + name + "'");
    const CallArgs rest = restArgs(args, 1);
    for (const Value& item : iterate(input))
        out.push_back(applyFilter(name, item, rest, context));
    return Value::array(std::move(out));
}

// Three-way comparison for the sorting filters: -1, 0 or 1. Case is ignored only when both values
// are strings, so 'B' against 'a' compares "b" with "a" and gives 1. Other pairs go through the
// template's own < and > operators, and whatever those throw ends the sort.
int orderOf(const Value& a, const Value& b, bool caseSensitive)
{
    if (!caseSensitive && a.isString() && b.isString()) {
        const std::string x = asciiCase(a.string(), false);
        const std::string y = asciiCase(b.string(), false);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (binaryOperator("<", a, b).truthy())
        return -1;
    return binaryOperator(">", a, b).truthy() ? 1 : 0;
}

// Positional options start at index 1 with indent, followed by separators and sort_keys; a
// positional argument at index 0 has no effect. An indent or separators of none counts as not
// given.
Value filterTojson(const Value& input, const CallArgs& args, Context&)
{
    JsonOptions options;
    if (const Value* indent = arg(args, 1, "indent"); indent && !indent->isNone()) {
        if (!indent->isNumber())
            throw EvalError("tojson indent must be an integer");
        // Keeps the indent between 0 and 64: -2 becomes 0 and 100 becomes 64.
        options.indent = static_cast<int>(std::clamp<std::int64_t>(indent->integer(), 0, 64));
        // Python's json.dumps also drops the space after the comma when it indents, since a line
        // break follows. Explicit separators are read later and so override this.
        options.itemSeparator = ",";
    }
    if (const Value* separators = arg(args, 2, "separators"); separators && !separators->isNone()) {
        if (!separators->isArray() || separators->array().size() != 2 || !separators->array()[0].isString()
            || !separators->array()[1].isString())
            throw EvalError("tojson separators must be a pair of strings");
        options.itemSeparator = separators->array()[0].string();
        options.keySeparator = separators->array()[1].string();
    }
    options.sortKeys = flag(args, 3, "sort_keys");
    // Rethrown as EvalError, the type to which the interpreter adds the position of the node.
    try {
        return Value(toJson(input, options));
    } catch (const std::invalid_argument& e) {
        throw EvalError(e.what());
    }
}

// Strings count code points, not bytes, so "é" has length 1 although it takes two bytes in UTF-8.
// An undefined input counts as 0, while none and numbers throw.
Value filterLength(const Value& input, const CallArgs&, Context&)
{
    switch (input.kind()) {
    case Value::Kind::Undefined:
        return Value(0);
    case Value::Kind::String:
        return Value(static_cast<std::int64_t>(utf8::codePointCount(input.string())));
    case Value::Kind::Array:
        return Value(static_cast<std::int64_t>(input.array().size()));
    case Value::Kind::Object:
        return Value(static_cast<std::int64_t>(input.object().entries.size()));
    default:
        throw EvalError("object of type '" + input.typeName() + "' has no len()");
    }
}

Value filterItems(const Value& input, const CallArgs&, Context&)
{
    // An undefined mapping gives an empty list, so a loop over its items runs zero times.
    if (input.isUndefined())
        return Value::array({});
    if (!input.isObject())
        throw EvalError("Can only get item pairs from a mapping.");
    Array out;
    for (const auto& [key, value] : input.object().entries)
        out.push_back(Value::array({Value(key), value}));
    return Value::array(std::move(out));
}

// Returns a list of [key, value] pairs. It sorts by the value only when by is exactly "value";
// anything else sorts by the key. The positions differ from those of sort: here case_sensitive
// comes first and reverse last.
Value filterDictsort(const Value& input, const CallArgs& args, Context&)
{
    if (!input.isObject())
        throw EvalError("dictsort needs a mapping, not " + input.typeName());
    const bool caseSensitive = flag(args, 0, "case_sensitive");
    const Value* by = arg(args, 1, "by");
    const bool byValue = by && by->isString() && by->string() == "value";
    const bool reverse = flag(args, 2, "reverse");
    Array pairs;
    for (const auto& [key, value] : input.object().entries)
        pairs.push_back(Value::array({Value(key), value}));
    // Reversing flips the comparison instead of the finished list, so pairs that compare equal
    // keep their original order in both directions.
    std::stable_sort(pairs.begin(), pairs.end(), [&](const Value& a, const Value& b) {
        const int order = orderOf(a.array()[byValue ? 1 : 0], b.array()[byValue ? 1 : 0], caseSensitive);
        return reverse ? order > 0 : order < 0;
    });
    return Value::array(std::move(pairs));
}

Value filterSort(const Value& input, const CallArgs& args, Context&)
{
    const bool reverse = flag(args, 0, "reverse");
    const bool caseSensitive = flag(args, 1, "case_sensitive");
    const Value* attribute = arg(args, 2, "attribute");
    // Sorts a copy of the items. The attribute path is resolved again in each comparison, and the
    // items themselves are returned, not their attributes.
    Array items = iterate(input);
    std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
        const Value x = attribute && attribute->isString() ? attributePath(a, attribute->string()) : a;
        const Value y = attribute && attribute->isString() ? attributePath(b, attribute->string()) : b;
        const int order = orderOf(x, y, caseSensitive);
        return reverse ? order > 0 : order < 0;
    });
    return Value::array(std::move(items));
}

// By default only undefined is replaced: none|default('x') stays none, but none|default('x', true)
// gives 'x', because the second argument extends the rule to falsy values. Without a fallback the
// result is an empty string.
Value filterDefault(const Value& input, const CallArgs& args, Context&)
{
    const Value* fallback = arg(args, 0, "default_value");
    const bool boolean = flag(args, 1, "boolean");
    if (input.isUndefined() || (boolean && !input.truthy()))
        return fallback ? *fallback : Value(std::string());
    return input;
}

// Each item goes through toStr(), so [1, 2]|join('-') gives "1-2". A given attribute path is
// applied to each item first.
Value filterJoin(const Value& input, const CallArgs& args, Context&)
{
    const Value* separator = arg(args, 0, "d");
    const Value* attribute = arg(args, 1, "attribute");
    const std::string glue = separator ? toStr(*separator) : std::string();
    std::string out;
    bool first = true;
    for (const Value& item : iterate(input)) {
        if (!first)
            appendText(out, glue);
        // Cleared even when the item's text is empty, so ['', 'a']|join(',') gives ",a"; testing
        // whether out is empty would lose that comma.
        first = false;
        appendText(out, toStr(attribute && attribute->isString() ? attributePath(item, attribute->string()) : item));
    }
    return Value(std::move(out));
}

Value filterReplace(const Value& input, const CallArgs& args, Context&)
{
    const Value* from = arg(args, 0, "old");
    const Value* to = arg(args, 1, "new");
    const Value* count = arg(args, 2, "count");
    if (!from || !to)
        throw EvalError("replace needs the old and the new text");
    // Without a numeric count -1 is passed, which in Python's str.replace means all occurrences.
    return Value(pyReplace(requireString(input, "replace"), toStr(*from), toStr(*to),
                           count && count->isNumber() ? count->integer() : -1));
}

Value filterFirstOrLast(const Value& input, bool first)
{
    const Array items = iterate(input);
    // An empty sequence gives an undefined value instead of an error, so a default filter can
    // follow.
    if (items.empty())
        return Value::undefined(first ? "no first item, sequence was empty" : "no last item, sequence was empty");
    return first ? items.front() : items.back();
}

// Input that cannot be converted yields the default argument, or 0 when there is none, and does
// not throw.
Value filterInt(const Value& input, const CallArgs& args, Context&)
{
    const Value* fallback = arg(args, 0, "default");
    const Value result = fallback ? *fallback : Value(0);
    // Floats are cut towards zero, -2.7 to -2; infinity and NaN have no integer value and take the
    // fallback. This must precede the isNumber() check, which would otherwise handle floats too.
    if (input.kind() == Value::Kind::Float)
        return std::isfinite(input.number()) ? Value(static_cast<std::int64_t>(input.number())) : result;
    if (input.isNumber())
        return Value(input.integer());
    if (input.isString()) {
        // from_chars does not skip leading blanks, and a trailing one would fail the check that
        // the whole text was used; stripped, " 42 " gives 42.
        const std::string text = pyStrip(input.string(), Value::none(), true, true);
        std::int64_t value = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
        if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size())
            return Value(value);
        // Second try for text such as "3.9": the integer parse stops at the dot, the float parse
        // uses all of it, and the result is cut to 3. "42abc" fails both and takes the fallback.
        double d = 0;
        const auto parsedFloat = std::from_chars(text.data(), text.data() + text.size(), d);
        if (parsedFloat.ec == std::errc() && parsedFloat.ptr == text.data() + text.size() && std::isfinite(d))
            return Value(static_cast<std::int64_t>(d));
    }
    return result;
}

// Follows the same scheme as filterInt(), with 0.0 as the last fallback. There is no check for
// finite values, so the text "inf" gives infinity.
Value filterFloat(const Value& input, const CallArgs& args, Context&)
{
    const Value* fallback = arg(args, 0, "default");
    if (input.isNumber())
        return Value(input.number());
    if (input.isString()) {
        const std::string text = pyStrip(input.string(), Value::none(), true, true);
        double d = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), d);
        if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size())
            return Value(d);
    }
    return fallback ? *fallback : Value(0.0);
}

// The table is built on the first call and only read afterwards; C++ guarantees that concurrent
// first calls initialize it once. Lambdas in it must not capture anything, or they would not
// convert to the Filter function pointer. Two names may share a function, as length and count do.
const std::unordered_map<std::string, Filter>& filters()
{
    static const std::unordered_map<std::string, Filter> table = {
        {"tojson", filterTojson},
        {"length", filterLength},
        {"count", filterLength},
        {"trim", [](const Value& in, const CallArgs& a, Context&) {
             const Value* chars = arg(a, 0, "chars");
             return Value(pyStrip(requireString(in, "trim"), chars ? *chars : Value::none(), true, true));
         }},
        {"upper", [](const Value& in, const CallArgs&, Context&) { return Value(asciiCase(requireString(in, "upper"), true)); }},
        {"lower", [](const Value& in, const CallArgs&, Context&) { return Value(asciiCase(requireString(in, "lower"), false)); }},
        {"capitalize", [](const Value& in, const CallArgs&, Context&) {
             // The whole text is lowercased before the first byte is raised, so "hELLO" becomes
             // "Hello".
             std::string s = asciiCase(requireString(in, "capitalize"), false);
             if (!s.empty())
                 s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
             return Value(s);
         }},
        {"title", [](const Value& in, const CallArgs&, Context&) {
             // Borrows the title method that strings offer in templates: getAttribute() returns it
             // as a function value, which is called without arguments.
             return getAttribute(Value(requireString(in, "title")), "title").function()(CallArgs{});
         }},
        {"string", [](const Value& in, const CallArgs&, Context&) { return Value(toStr(in)); }},
        {"items", filterItems},
        {"dictsort", filterDictsort},
        {"sort", filterSort},
        {"default", filterDefault},
        {"d", filterDefault},
        {"join", filterJoin},
        {"map", filterMap},
        {"select", [](const Value& in, const CallArgs& a, Context&) { return filterSelect(in, a, true, false); }},
        {"reject", [](const Value& in, const CallArgs& a, Context&) { return filterSelect(in, a, false, false); }},
        {"selectattr", [](const Value& in, const CallArgs& a, Context&) { return filterSelect(in, a, true, true); }},
        {"rejectattr", [](const Value& in, const CallArgs& a, Context&) { return filterSelect(in, a, false, true); }},
        {"replace", filterReplace},
        {"safe", [](const Value& in, const CallArgs&, Context&) { return in; }},
        {"first", [](const Value& in, const CallArgs&, Context&) { return filterFirstOrLast(in, true); }},
        {"last", [](const Value& in, const CallArgs&, Context&) { return filterFirstOrLast(in, false); }},
        {"list", [](const Value& in, const CallArgs&, Context&) { return Value::array(iterate(in)); }},
        {"reverse", [](const Value& in, const CallArgs&, Context&) {
             // Strings are reversed by code point, because reversing the bytes would tear
             // multi-byte characters apart.
             if (in.isString()) {
                 std::u32string cps = codePoints(in.string());
                 std::reverse(cps.begin(), cps.end());
                 return Value(utf8::fromCodePoints(cps));
             }
             Array items = iterate(in);
             std::reverse(items.begin(), items.end());
             return Value::array(std::move(items));
         }},
        {"int", filterInt},
        {"float", filterFloat},
        {"abs", [](const Value& in, const CallArgs&, Context&) {
             if (!in.isNumber())
                 throw EvalError("bad operand type for abs(): '" + in.typeName() + "'");
             if (in.kind() == Value::Kind::Float)
                 return Value(std::fabs(in.number()));
             // The smallest 64-bit integer has no positive counterpart, so negating it would
             // overflow; this check must stay ahead of the negation below.
             if (in.integer() == INT64_MIN)
                 throw EvalError("integer overflow");
             return Value(in.integer() < 0 ? -in.integer() : in.integer());
         }},
    };
    return table;
}

} // namespace

// Lets filterMap() reject an unknown name before it touches an item.
bool hasFilter(const std::string& name)
{
    return filters().count(name) > 0;
}

// Entry point for filter expressions as well as for map, which comes back here once per item. An
// unknown name throws only when the filter is actually applied.
Value applyFilter(const std::string& name, const Value& input, const CallArgs& args, Context& context)
{
    const auto it = filters().find(name);
    if (it == filters().end())
        throw EvalError("no filter named '" + name + "'");
    return it->second(input, args, context);
}

} // namespace qm::runtime::jinja
