#pragma once

#include "runtime/text/template/value.h"

#include <optional>
#include <string>

// Python's text forms of template values, as the reference templates were written against.
namespace qm::runtime::jinja {

// str(value): strings as they are, None as "None", True/False, repr() of floats and containers.
// Undefined gives "".
std::string toStr(const Value& value);

// repr(value): strings quoted the way Python quotes them.
std::string repr(const Value& value);

// repr() of a float ("1.0", "1e-05", "inf").
std::string floatRepr(double value);

struct JsonOptions {
    std::optional<int> indent;  // pretty-printed with this many spaces per level
    std::string itemSeparator;  // default ", " (or "," with an indent)
    std::string keySeparator = ": ";
    bool sortKeys = false;
};

// json.dumps(value, ensure_ascii=False, ...): key order kept, non-ASCII written as is.
// Throws std::invalid_argument for values JSON cannot hold (undefined, functions).
std::string toJson(const Value& value, const JsonOptions& options);

} // namespace qm::runtime::jinja
