#include "runtime/engine/config_reader.h"

#include "runtime/engine/engine_error.h"

#include <cmath>
#include <limits>

namespace qm::engine {

namespace {

std::string integerRange(std::int64_t min, std::int64_t max)
{
    return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

// Unsigned values above the signed range would wrap when read as signed; they are out of every
// range we take. Floats (even whole ones) are not integers.
bool integerInRange(const nlohmann::ordered_json &value, std::int64_t min, std::int64_t max)
{
    if (!value.is_number_integer())
        return false;
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::uint64_t(max) && std::int64_t(value.get<std::uint64_t>()) >= min;
    return value.get<std::int64_t>() >= min && value.get<std::int64_t>() <= max;
}

} // namespace

ConfigReader::ConfigReader(const Json &object, std::string file, std::string path)
    : m_json(object)
    , m_file(std::move(file))
    , m_path(std::move(path))
{
}

ConfigReader ConfigReader::top(const Json &json, std::string file)
{
    if (!json.is_object())
        throw EngineError(file + ": expected a JSON object at the top, got " + describe(json));
    return ConfigReader(json, std::move(file));
}

std::string ConfigReader::pathOf(std::string_view key) const
{
    return m_path.empty() ? std::string(key) : m_path + "." + std::string(key);
}

const ConfigReader::Json *ConfigReader::find(std::string_view key) const
{
    if (!m_json.is_object())
        return nullptr;
    const auto it = m_json.find(key);
    return it == m_json.end() || it->is_null() ? nullptr : &*it;
}

bool ConfigReader::has(std::string_view key) const
{
    return find(key) != nullptr;
}

void ConfigReader::fail(std::string_view key, const std::string &what) const
{
    throw EngineError(m_file + ": " + pathOf(key) + ": " + what);
}

void ConfigReader::failExpected(std::string_view key, const std::string &expected, const Json &got) const
{
    fail(key, "expected " + expected + ", got " + describe(got));
}

std::string ConfigReader::describe(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return value.dump();
    case Json::value_t::string: {
        const auto &text = value.get_ref<const std::string &>();
        return text.size() <= 40 ? "the string " + value.dump() : "a string";
    }
    case Json::value_t::array:
        return "a list";
    case Json::value_t::object:
        return "an object";
    default:
        return "a value of another kind";
    }
}

const ConfigReader::Json &ConfigReader::required(std::string_view key, const char *expected) const
{
    const Json *value = find(key);
    if (value)
        return *value;
    if (m_json.is_object() && m_json.contains(key))
        fail(key, std::string("expected ") + expected + ", got null");
    fail(key, "is missing");
}

std::int64_t ConfigReader::requiredInteger(std::string_view key, std::int64_t min, std::int64_t max) const
{
    const Json &value = required(key, "an integer");
    if (!integerInRange(value, min, max))
        failExpected(key, integerRange(min, max), value);
    return value.get<std::int64_t>();
}

std::int64_t ConfigReader::optionalInteger(std::string_view key, std::int64_t fallback, std::int64_t min,
                                           std::int64_t max) const
{
    return has(key) ? requiredInteger(key, min, max) : fallback;
}

int ConfigReader::requiredInt(std::string_view key, int min, std::int64_t max) const
{
    return int(requiredInteger(key, min, std::min<std::int64_t>(max, std::numeric_limits<int>::max())));
}

int ConfigReader::optionalInt(std::string_view key, int fallback, int min, std::int64_t max) const
{
    return has(key) ? requiredInt(key, min, max) : fallback;
}

double ConfigReader::requiredNumber(std::string_view key) const
{
    const Json &value = required(key, "a number");
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        failExpected(key, "a number", value);
    return value.get<double>();
}

double ConfigReader::optionalNumber(std::string_view key, double fallback) const
{
    return has(key) ? requiredNumber(key) : fallback;
}

double ConfigReader::optionalPositiveNumber(std::string_view key, double fallback) const
{
    if (!has(key))
        return fallback;
    const Json &value = *find(key);
    if (!value.is_number() || !std::isfinite(value.get<double>()) || !(value.get<double>() > 0))
        failExpected(key, "a number above 0", value);
    return value.get<double>();
}

bool ConfigReader::optionalBool(std::string_view key, bool fallback) const
{
    if (!has(key))
        return fallback;
    const Json &value = *find(key);
    if (!value.is_boolean())
        failExpected(key, "true or false", value);
    return value.get<bool>();
}

std::string ConfigReader::requiredString(std::string_view key) const
{
    const Json &value = required(key, "a string");
    if (!value.is_string())
        failExpected(key, "a string", value);
    return value.get<std::string>();
}

std::string ConfigReader::optionalString(std::string_view key, const std::string &fallback) const
{
    return has(key) ? requiredString(key) : fallback;
}

std::vector<int> ConfigReader::requiredIntList(std::string_view key, int min, int max,
                                               std::optional<std::size_t> count) const
{
    const std::string expected = (count ? "a list of " + std::to_string(*count) + " integers" : std::string("a list of integers")) +
                                 " from " + std::to_string(min) + " to " + std::to_string(max);
    const Json &value = required(key, "a list");
    if (!value.is_array() || (count && value.size() != *count))
        failExpected(key, expected, value);
    std::vector<int> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const Json &item = value[i];
        if (!integerInRange(item, min, max))
            fail(std::string(key) + "[" + std::to_string(i) + "]",
                 "expected " + integerRange(min, max) + ", got " + describe(item));
        out.push_back(item.get<int>());
    }
    return out;
}

std::vector<double> ConfigReader::requiredNumberList(std::string_view key, std::size_t count) const
{
    const Json &value = required(key, "a list");
    if (!value.is_array() || value.size() != count)
        failExpected(key, "a list of " + std::to_string(count) + " numbers", value);
    std::vector<double> out;
    for (std::size_t i = 0; i < count; ++i) {
        if (!value[i].is_number() || !std::isfinite(value[i].get<double>()))
            fail(std::string(key) + "[" + std::to_string(i) + "]", "expected a number, got " + describe(value[i]));
        out.push_back(value[i].get<double>());
    }
    return out;
}

ConfigReader ConfigReader::object(std::string_view key) const
{
    const Json &value = required(key, "an object");
    if (!value.is_object())
        failExpected(key, "an object", value);
    return ConfigReader(value, m_file, pathOf(key));
}

std::optional<ConfigReader> ConfigReader::optionalObject(std::string_view key) const
{
    if (!has(key))
        return std::nullopt;
    return object(key);
}

} // namespace qm::engine
