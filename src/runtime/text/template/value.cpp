/*
 * Builds, converts and compares the values that templates work with. A value pairs a kind with a
 * variant, and the two must be set together, since an accessor reads a fixed alternative and
 * std::get throws when it is not the one held. Lists, dicts and functions sit behind shared
 * pointers, so copying a value copies the pointer. JSON conversion, truthiness and equality branch
 * on the type and look into the contents from there.
 */
#include "runtime/text/template/value.h"

namespace qm::runtime::jinja {

const Value* Object::find(std::string_view key) const
{
    for (const auto& entry : entries)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

void Object::set(std::string key, Value value)
{
    // An existing key keeps its place and only its value changes, so the order is that of first
    // insertion and keys stay distinct, which equals relies on.
    for (auto& entry : entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries.emplace_back(std::move(key), std::move(value));
}

Value::Value(bool value)
    : m_kind(Kind::Boolean)
    , m_data(value)
{
}

Value::Value(std::int64_t value)
    : m_kind(Kind::Integer)
    , m_data(value)
{
}

// Without this overload a plain int would be ambiguous between the bool, std::int64_t and double
// constructors.
Value::Value(int value)
    : Value(static_cast<std::int64_t>(value))
{
}

Value::Value(double value)
    : m_kind(Kind::Float)
    , m_data(value)
{
}

Value::Value(std::string value)
    : m_kind(Kind::String)
    , m_data(std::move(value))
{
}

// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion and beats the one to std::string.
Value::Value(const char* value)
    : Value(std::string(value))
{
}

Value Value::undefined(std::string hint)
{
    Value v;
    // The kind stays Undefined although the variant now holds a string, so only the kind tells
    // this value from a real string.
    v.m_data = std::move(hint);
    return v;
}

Value Value::none()
{
    Value v;
    v.m_kind = Kind::None;
    return v;
}

Value Value::array(Array items)
{
    Value v;
    v.m_kind = Kind::Array;
    v.m_data = std::make_shared<Array>(std::move(items));
    return v;
}

Value Value::object(Object object)
{
    Value v;
    v.m_kind = Kind::Object;
    v.m_data = std::make_shared<Object>(std::move(object));
    return v;
}

Value Value::makeNamespace(Object object)
{
    Value v = Value::object(std::move(object));
    // Only the tag differs from a dict. Copies point at the same Object, so a write through
    // namespaceObject shows in all of them.
    v.m_kind = Kind::Namespace;
    return v;
}

Value Value::function(Function function)
{
    Value v;
    v.m_kind = Kind::Function;
    v.m_data = std::make_shared<Function>(std::move(function));
    return v;
}

Value Value::fromJson(const nlohmann::ordered_json& json)
{
    switch (json.type()) {
    case nlohmann::ordered_json::value_t::null:
        return none();
    case nlohmann::ordered_json::value_t::boolean:
        return Value(json.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
        return Value(json.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
        const auto value = json.get<std::uint64_t>();
        // Unsigned numbers past INT64_MAX become floats, which keeps their size but may lose low
        // digits: 9223372036854775809 becomes 9223372036854775808.0.
        if (value > static_cast<std::uint64_t>(INT64_MAX))
            return Value(static_cast<double>(value));
        return Value(static_cast<std::int64_t>(value));
    }
    case nlohmann::ordered_json::value_t::number_float:
        return Value(json.get<double>());
    case nlohmann::ordered_json::value_t::string:
        return Value(json.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
        Array items;
        items.reserve(json.size());
        for (const auto& item : json)
            items.push_back(fromJson(item));
        return array(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
        Object object;
        object.entries.reserve(json.size());
        // Appending directly skips the linear search in set, which would make a large object
        // quadratic to convert.
        for (const auto& [key, item] : json.items())
            object.entries.emplace_back(key, fromJson(item));
        return Value::object(std::move(object));
    }
    default:
        return none();
    }
}

bool Value::truthy() const
{
    switch (m_kind) {
    case Kind::Undefined:
    case Kind::None:
        return false;
    case Kind::Boolean:
        return boolean();
    case Kind::Integer:
        return std::get<std::int64_t>(m_data) != 0;
    case Kind::Float:
        // NaN compares unequal to zero and so is true, as in Python; -0.0 is false.
        return std::get<double>(m_data) != 0.0;
    case Kind::String:
        return !string().empty();
    case Kind::Array:
        return !array().empty();
    case Kind::Object:
        return !object().entries.empty();
    case Kind::Namespace:
    case Kind::Function:
        return true;
    }
    return false;
}

std::int64_t Value::integer() const
{
    // A bool counts as 0 or 1, which lets number and equals treat it as an integer.
    if (m_kind == Kind::Boolean)
        return boolean() ? 1 : 0;
    return std::get<std::int64_t>(m_data);
}

double Value::number() const
{
    if (m_kind == Kind::Float)
        return std::get<double>(m_data);
    return static_cast<double>(integer());
}

std::string Value::typeName() const
{
    switch (m_kind) {
    case Kind::Undefined: return "Undefined";
    case Kind::None: return "NoneType";
    case Kind::Boolean: return "bool";
    case Kind::Integer: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "str";
    case Kind::Array: return "list";
    case Kind::Object: return "dict";
    case Kind::Namespace: return "Namespace";
    case Kind::Function: return "function";
    }
    return "object";
}

bool equals(const Value& a, const Value& b)
{
    // Bools are numbers here, so True equals 1 and 1.0. Two integers are compared without going
    // through double, which would merge neighbours past 2^53.
    if (a.isNumber() && b.isNumber()) {
        if (a.kind() == Value::Kind::Float || b.kind() == Value::Kind::Float)
            return a.number() == b.number();
        return a.integer() == b.integer();
    }
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
        // Hints are ignored: any two undefined values are equal.
        return true;
    case Value::Kind::String:
        return a.string() == b.string();
    case Value::Kind::Array: {
        const Array& x = a.array();
        const Array& y = b.array();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!equals(x[i], y[i]))
                return false;
        return true;
    }
    case Value::Kind::Object: {
        const Object& x = a.object();
        const Object& y = b.object();
        if (x.entries.size() != y.entries.size())
            return false;
        // Equal sizes and distinct keys make one direction enough, and order plays no part: {a: 1,
        // b: 2} equals {b: 2, a: 1}.
        for (const auto& [key, value] : x.entries) {
            const Value* other = y.find(key);
            if (!other || !equals(value, *other))
                return false;
        }
        return true;
    }
    case Value::Kind::Namespace:
        // Identity, not contents: two namespaces are equal only when they share one dict.
        return &a.namespaceObject() == &b.namespaceObject();
    default:
        return false;
    }
}

} // namespace qm::runtime::jinja
