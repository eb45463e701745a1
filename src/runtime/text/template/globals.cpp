/*
 * Registers the functions that templates can call by name. addGlobalFunctions() stores each one as
 * a function value in the globals scope, where name lookup finds it like a variable; an entry
 * already there under the same name is replaced. The functions receive evaluated arguments and
 * report bad ones by throwing EvalError.
 */
#include "runtime/text/template/builtins.h"
#include "runtime/text/template/python_format.h"

#include <ctime>

namespace qm::runtime::jinja {

namespace {

constexpr std::int64_t kMaxRange = 1'000'000;

// Builds the full list at once, unlike Python's lazy range, which is why its size is bounded.
// range(3) gives 0, 1, 2 and range(5, 1, -2) gives 5, 3.
Value range(const CallArgs& args)
{
    std::int64_t values[3] = {0, 0, 1};
    if (args.positional.empty() || args.positional.size() > 3)
        throw EvalError("range expected 1 to 3 arguments");
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
        const Value& v = args.positional[i];
        if (!v.isNumber() || v.kind() == Value::Kind::Float)
            throw EvalError("range arguments must be integers");
    }
    if (args.positional.size() == 1) {
        values[1] = args.positional[0].integer();
    } else {
        values[0] = args.positional[0].integer();
        values[1] = args.positional[1].integer();
        if (args.positional.size() == 3)
            values[2] = args.positional[2].integer();
    }
    const auto [start, stop, step] = values;
    if (step == 0)
        throw EvalError("range() arg 3 must not be zero");
    // Estimated in floating point because stop - start could overflow 64 bits. For range(5, 1, -2)
    // it is (5 - 1) / 2 = 2. A range that runs the wrong way gives a negative count, passes the
    // check and ends up empty.
    const long double count = step > 0 ? (static_cast<long double>(stop) - start) / step
                                        : (static_cast<long double>(start) - stop) / -step;
    if (count > kMaxRange)
        throw EvalError("range is too large");
    Array out;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
        out.push_back(Value(i));
    return Value::array(std::move(out));
}

// Mappings given by position are merged in order and keyword arguments are set last.
Object keywordObject(const CallArgs& args, const char* function)
{
    Object object;
    for (const Value& positional : args.positional) {
        if (!positional.isObject())
            throw EvalError(std::string(function) + "() takes a mapping or keyword arguments");
        for (const auto& [key, value] : positional.object().entries)
            object.set(key, value);
    }
    for (const auto& [key, value] : args.named)
        object.set(key, value);
    return object;
}

} // namespace

void addGlobalFunctions(Scope& globals)
{
    // The return type must be spelled out, since a body that only throws would be deduced as void.
    globals.variables["raise_exception"] = Value::function([](const CallArgs& args) -> Value {
        throw EvalError(args.positional.empty() ? std::string("raise_exception called") : toStr(args.positional[0]));
    });
    globals.variables["range"] = Value::function(range);
    globals.variables["namespace"] =
        Value::function([](const CallArgs& args) { return Value::makeNamespace(keywordObject(args, "namespace")); });
    globals.variables["dict"] =
        Value::function([](const CallArgs& args) { return Value::object(keywordObject(args, "dict")); });
    globals.variables["strftime_now"] = Value::function([](const CallArgs& args) {
        if (args.positional.empty() || !args.positional[0].isString())
            throw EvalError("strftime_now needs a format string");
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // localtime_r fills a local struct; localtime would share a static one between concurrent
        // renders.
        localtime_r(&now, &local);
        char buffer[256];
        // strftime returns 0 when the text does not fit the buffer, which gives an empty string.
        const std::size_t length = std::strftime(buffer, sizeof buffer, args.positional[0].string().c_str(), &local);
        return Value(std::string(buffer, length));
    });
}

} // namespace qm::runtime::jinja
