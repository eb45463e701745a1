#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::runtime::jinja {

class Value;
using Array = std::vector<Value>;

// A dict: entries in insertion order (lookups are linear; template data is small).
struct Object {
    std::vector<std::pair<std::string, Value>> entries;

    const Value* find(std::string_view key) const;
    void set(std::string key, Value value);
};

// Arguments of a call: positional, then keyword arguments in the order written.
struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
};

using Function = std::function<Value(const CallArgs&)>;

// A template value with Python's data model as the templates expect it: undefined, None,
// bool, int, float, str, list, dict, namespace (a dict shared by reference) and callables.
// Lists and dicts are immutable once built and shared between copies.
class Value {
public:
    enum class Kind { Undefined, None, Boolean, Integer, Float, String, Array, Object, Namespace, Function };

    Value() = default;  // undefined
    Value(bool value);
    Value(std::int64_t value);
    Value(int value);
    Value(double value);
    Value(std::string value);
    Value(const char* value);

    static Value undefined(std::string hint);
    static Value none();
    static Value array(Array items);
    static Value object(Object object);
    static Value makeNamespace(Object object);
    static Value function(Function function);
    static Value fromJson(const nlohmann::ordered_json& json);

    Kind kind() const { return m_kind; }
    bool isUndefined() const { return m_kind == Kind::Undefined; }
    bool isNone() const { return m_kind == Kind::None; }
    bool isString() const { return m_kind == Kind::String; }
    bool isNumber() const { return m_kind == Kind::Integer || m_kind == Kind::Float || m_kind == Kind::Boolean; }
    bool isArray() const { return m_kind == Kind::Array; }
    bool isObject() const { return m_kind == Kind::Object; }

    // Python truthiness.
    bool truthy() const;

    bool boolean() const { return std::get<bool>(m_data); }
    std::int64_t integer() const;  // Boolean or Integer
    double number() const;         // Boolean, Integer or Float
    const std::string& string() const { return std::get<std::string>(m_data); }
    const Array& array() const { return *std::get<std::shared_ptr<Array>>(m_data); }
    const Object& object() const { return *std::get<std::shared_ptr<Object>>(m_data); }
    // The shared, mutable dict behind a namespace.
    Object& namespaceObject() const { return *std::get<std::shared_ptr<Object>>(m_data); }
    const Function& function() const { return *std::get<std::shared_ptr<Function>>(m_data); }
    // What made an undefined value (for error messages).
    const std::string& undefinedHint() const { return std::get<std::string>(m_data); }

    // Python's name of the type ("str", "dict", "NoneType", ...).
    std::string typeName() const;

private:
    Kind m_kind = Kind::Undefined;
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>, std::shared_ptr<Function>>
        m_data;
};

// Python ==.
bool equals(const Value& a, const Value& b);

} // namespace qm::runtime::jinja
