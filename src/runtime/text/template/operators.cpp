/*
 * Applies the template language's binary and unary operators to runtime values and returns a new
 * value or throws EvalError. binaryOperator picks the case by the operator's text: comparison and
 * membership first, then joining and repeating of strings and lists. Whatever is left goes to
 * arithmetic, which accepts numbers only. Sizes are checked before a joined or repeated result is
 * built. No state is kept between calls, but the order of the tests matters, since it decides
 * which operand types reach which helper.
 */
#include "runtime/text/template/builtins.h"
#include "runtime/text/template/limits.h"
#include "runtime/text/template/python_format.h"

#include <cmath>

namespace qm::runtime::jinja {

namespace {

// In bytes, for repeated strings. Repeated lists are held to kMaxListItems instead.
constexpr std::size_t kMaxRepeat = 16u << 20;

Value joined(const std::string& a, const std::string& b)
{
    checkTextSize(a.size() + b.size());
    return Value(a + b);
}

EvalError unsupported(const std::string& op, const Value& a, const Value& b)
{
    return EvalError("unsupported operand type(s) for " + op + ": '" + a.typeName() + "' and '" + b.typeName() + "'");
}

// Booleans count as integers, so true + 1 takes the integer path and a list can be repeated by a
// boolean.
bool isInt(const Value& v)
{
    return v.kind() == Value::Kind::Integer || v.kind() == Value::Kind::Boolean;
}

// An undefined container holds nothing, while a number is refused as not iterable. An object
// answers false, without an error, for an item that is not a string.
bool contains(const Value& container, const Value& item)
{
    switch (container.kind()) {
    case Value::Kind::Undefined:
        return false;
    case Value::Kind::String:
        if (!item.isString())
            throw EvalError("'in <string>' requires string as left operand, not " + item.typeName());
        return container.string().find(item.string()) != std::string::npos;
    case Value::Kind::Array:
        for (const Value& element : container.array())
            if (equals(element, item))
                return true;
        return false;
    case Value::Kind::Object:
        return item.isString() && container.object().find(item.string()) != nullptr;
    default:
        throw EvalError("argument of type '" + container.typeName() + "' is not iterable");
    }
}

// Three-way order as -1, 0 or 1, which binaryOperator tests against zero. The op text is used only
// in the error message and is handed down when lists are compared.
int compare(const Value& a, const Value& b, const std::string& op)
{
    requireDefined(a);
    requireDefined(b);
    if (a.isNumber() && b.isNumber()) {
        // Integers stay integers here because a double cannot tell neighbours above 2^53 apart.
        if (isInt(a) && isInt(b))
            return a.integer() < b.integer() ? -1 : a.integer() > b.integer() ? 1 : 0;
        return a.number() < b.number() ? -1 : a.number() > b.number() ? 1 : 0;
    }
    if (a.isString() && b.isString())
        return a.string().compare(b.string()) < 0 ? -1 : a.string() == b.string() ? 0 : 1;
    if (a.isArray() && b.isArray()) {
        const Array& x = a.array();
        const Array& y = b.array();
        // The first unequal pair decides, so [1, 5] comes before [2, 0]. If that pair has no
        // order, such as a number and a string, the nested call throws. When no pair differs, the
        // shorter list comes first.
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
            if (!equals(x[i], y[i]))
                return compare(x[i], y[i], op);
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    throw EvalError("'" + op + "' not supported between instances of '" + a.typeName() + "' and '" + b.typeName() + "'");
}

Value repeat(const Value& sequence, std::int64_t times)
{
    if (times <= 0)
        return sequence.isString() ? Value(std::string()) : Value::array({});
    const std::size_t unit = sequence.isString() ? sequence.string().size() : sequence.array().size();
    // An empty sequence must leave here, or the division below would divide by zero.
    if (unit == 0)
        return sequence;
    const std::size_t limit = sequence.isString() ? kMaxRepeat : kMaxListItems;
    // Dividing the limit avoids a product that could overflow. A 3-byte string may be repeated at
    // most 16777216 / 3 = 5592405 times.
    if (static_cast<std::uint64_t>(times) > limit / unit)
        throw EvalError("repeated sequence is too large");
    if (sequence.isString()) {
        std::string out;
        for (std::int64_t i = 0; i < times; ++i)
            out += sequence.string();
        return Value(std::move(out));
    }
    Array out;
    for (std::int64_t i = 0; i < times; ++i)
        out.insert(out.end(), sequence.array().begin(), sequence.array().end());
    return Value::array(std::move(out));
}

Value arithmetic(const std::string& op, const Value& a, const Value& b)
{
    if (!a.isNumber() || !b.isNumber())
        throw unsupported(op, a, b);
    const bool ints = isInt(a) && isInt(b);
    if (op == "/") {
        if (b.number() == 0)
            throw EvalError("division by zero");
        return Value(a.number() / b.number());
    }
    if (op == "//" || op == "%") {
        if (b.number() == 0)
            throw EvalError(op == "%" ? "integer modulo by zero" : "integer division or modulo by zero");
        if (ints) {
            const std::int64_t x = a.integer();
            const std::int64_t y = b.integer();
            // The quotient would be 2^63, one more than the type can hold, and the division itself
            // would be undefined behaviour.
            if (x == INT64_MIN && y == -1)
                throw EvalError("integer overflow");
            // C++ truncates toward zero but the result here is rounded down, so q drops by one
            // when the signs differ and a remainder is left. For -7 and 2, q goes from -3 to -4
            // and the modulo is -7 - (-4 * 2) = 1.
            std::int64_t q = x / y;
            if ((x % y != 0) && ((x < 0) != (y < 0)))
                --q;
            return op == "//" ? Value(q) : Value(x - q * y);
        }
        const double q = std::floor(a.number() / b.number());
        return op == "//" ? Value(q) : Value(a.number() - q * b.number());
    }
    if (op == "**") {
        // A negative exponent skips this branch and gives a double: 2 ** -1 is 0.5.
        if (ints && b.integer() >= 0) {
            const double result = std::pow(a.number(), b.number());
            // The bound lies just under 2^63 (about 9.22e18), so the rounded result fits the
            // integer type.
            if (std::fabs(result) < 9.2e18)
                return Value(static_cast<std::int64_t>(std::llround(result)));
            throw EvalError("integer overflow");
        }
        return Value(std::pow(a.number(), b.number()));
    }
    // The other operators have returned by now, so the last branch here and the last return below
    // stand for "*".
    if (ints) {
        std::int64_t result = 0;
        bool overflow = false;
        if (op == "+")
            overflow = __builtin_add_overflow(a.integer(), b.integer(), &result);
        else if (op == "-")
            overflow = __builtin_sub_overflow(a.integer(), b.integer(), &result);
        else
            overflow = __builtin_mul_overflow(a.integer(), b.integer(), &result);
        if (overflow)
            throw EvalError("integer overflow");
        return Value(result);
    }
    if (op == "+")
        return Value(a.number() + b.number());
    if (op == "-")
        return Value(a.number() - b.number());
    return Value(a.number() * b.number());
}

} // namespace

Value binaryOperator(const std::string& op, const Value& a, const Value& b)
{
    // The operators down to "~" come before the requireDefined calls, so undefined operands are
    // not rejected at this level for equality, membership or joining.
    if (op == "==")
        return Value(equals(a, b));
    if (op == "!=")
        return Value(!equals(a, b));
    if (op == "<")
        return Value(compare(a, b, op) < 0);
    if (op == ">")
        return Value(compare(a, b, op) > 0);
    if (op == "<=")
        return Value(compare(a, b, op) <= 0);
    if (op == ">=")
        return Value(compare(a, b, op) >= 0);
    // The container is the right operand, hence the swapped arguments.
    if (op == "in")
        return Value(contains(b, a));
    if (op == "not in")
        return Value(!contains(b, a));
    if (op == "~")
        return joined(toStr(a), toStr(b));

    requireDefined(a);
    requireDefined(b);
    if (op == "+") {
        if (a.isString() && b.isString())
            return joined(a.string(), b.string());
        if (a.isArray() && b.isArray()) {
            checkListSize(a.array().size() + b.array().size());
            Array items = a.array();
            items.insert(items.end(), b.array().begin(), b.array().end());
            return Value::array(std::move(items));
        }
        // Only a string or list on the left gets these messages. With a number on the left, 1 +
        // "a" falls through to arithmetic and its general type error.
        if (a.isString())
            throw EvalError("can only concatenate str (not \"" + b.typeName() + "\") to str");
        if (a.isArray())
            throw EvalError("can only concatenate list (not \"" + b.typeName() + "\") to list");
    }
    if (op == "*") {
        // The count may stand on either side, so "ab" * 2 and 2 * "ab" both give "abab".
        if ((a.isString() || a.isArray()) && isInt(b))
            return repeat(a, b.integer());
        if ((b.isString() || b.isArray()) && isInt(a))
            return repeat(b, a.integer());
    }
    return arithmetic(op, a, b);
}

Value unaryOperator(const std::string& op, const Value& operand)
{
    requireDefined(operand);
    if (!operand.isNumber())
        throw EvalError("bad operand type for unary " + op + ": '" + operand.typeName() + "'");
    // A boolean comes back as an integer, while a double is returned unchanged.
    if (op == "+")
        return isInt(operand) ? Value(operand.integer()) : operand;
    if (isInt(operand)) {
        // The negated value, 2^63, does not fit a signed 64-bit integer.
        if (operand.integer() == INT64_MIN)
            throw EvalError("integer overflow");
        return Value(-operand.integer());
    }
    return Value(-operand.number());
}

} // namespace qm::runtime::jinja
