#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

// Shared by the engine's and the text side's readers of model folder JSON (header only).
namespace qm::runtime {

// Model folders' JSON files nest a few levels. Far deeper nesting is refused while parsing: as a
// document every level costs an empty list or object, so 64 MB of "[" took about 5 GB.
inline constexpr int kMaxJsonNesting = 64;

class JsonNestingError : public std::runtime_error
{
public:
    JsonNestingError()
        : std::runtime_error("nests deeper than " + std::to_string(kMaxJsonNesting) + " levels")
    {
    }
};

// Json::parse that throws JsonNestingError past kMaxJsonNesting (and nlohmann's own exceptions).
template <typename Json>
Json parseNestingBounded(std::string_view text)
{
    return Json::parse(text, [](int depth, nlohmann::json::parse_event_t event, Json &) {
        if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxJsonNesting)
            throw JsonNestingError();
        return true;
    });
}

} // namespace qm::runtime
