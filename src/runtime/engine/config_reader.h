#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::engine {

// Typed, strict reads of one JSON object of a config file. Every fault throws EngineError as
// "<file>: <key path>: <what>", e.g.
// "config.json: vision_config.patch_size: expected an integer from 1 to 1048576, got a string".
// A key holding null counts as absent: optional getters return their fallback, required ones fail.
// The reader refers to the object it was made over; keep that object alive while reading.
class ConfigReader
{
public:
    using Json = nlohmann::ordered_json;

    // The largest size any of our configs holds (layers, widths, vocabularies, positions).
    static constexpr std::int64_t kMaxSize = std::int64_t(1) << 30;

    // `path` is where `object` sits in the file ("vision_config"), empty for the top.
    ConfigReader(const Json &object, std::string file, std::string path = {});

    // The top of a config file: throws unless it is an object.
    static ConfigReader top(const Json &json, std::string file);

    const Json &json() const { return m_json; }
    const std::string &file() const { return m_file; }
    const std::string &path() const { return m_path; }
    // "vision_config.patch_size" for key "patch_size".
    std::string pathOf(std::string_view key) const;

    // Whether the key is present and not null.
    bool has(std::string_view key) const;
    // The value of a present, non-null key, else nullptr.
    const Json *find(std::string_view key) const;

    [[noreturn]] void fail(std::string_view key, const std::string &what) const;
    // "expected <expected>, got <what the value is>".
    [[noreturn]] void failExpected(std::string_view key, const std::string &expected, const Json &got) const;

    std::int64_t requiredInteger(std::string_view key, std::int64_t min, std::int64_t max) const;
    std::int64_t optionalInteger(std::string_view key, std::int64_t fallback, std::int64_t min, std::int64_t max) const;
    // Sizes and counts: integers from `min` (default 1) to kMaxSize or `max`.
    int requiredInt(std::string_view key, int min = 1, std::int64_t max = kMaxSize) const;
    int optionalInt(std::string_view key, int fallback, int min = 1, std::int64_t max = kMaxSize) const;

    // Finite numbers (integers or not).
    double requiredNumber(std::string_view key) const;
    double optionalNumber(std::string_view key, double fallback) const;
    // Finite numbers above zero.
    double optionalPositiveNumber(std::string_view key, double fallback) const;

    bool optionalBool(std::string_view key, bool fallback) const;

    std::string requiredString(std::string_view key) const;
    std::string optionalString(std::string_view key, const std::string &fallback) const;

    // A list of integers from `min` to `max`; `count` when given is the length it must have.
    std::vector<int> requiredIntList(std::string_view key, int min, int max,
                                     std::optional<std::size_t> count = std::nullopt) const;
    // A list of finite numbers of exactly `count` entries.
    std::vector<double> requiredNumberList(std::string_view key, std::size_t count) const;

    // A nested object, read with the same file and a longer path.
    ConfigReader object(std::string_view key) const;
    std::optional<ConfigReader> optionalObject(std::string_view key) const;

    // "a string", "an integer (12)", "null", ...: what a value is, for error messages.
    static std::string describe(const Json &value);

private:
    const Json &required(std::string_view key, const char *expected) const;

    const Json &m_json;
    std::string m_file;
    std::string m_path;
};

} // namespace qm::engine
