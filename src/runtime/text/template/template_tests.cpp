/*
 * Answers the "is" tests of templates from one table that maps a name to a small function. hasTest
 * only looks a name up, while applyTest looks it up and runs it on the value and the call
 * arguments. Tests that compare hand the work to equals or binaryOperator, so they agree with the
 * matching operators. Those needing an argument fetch it through argument(), which throws when
 * there is none.
 */
#include "runtime/text/template/builtins.h"

#include <cctype>
#include <unordered_map>

namespace qm::runtime::jinja {

namespace {

using Test = bool (*)(const Value& value, const CallArgs& args);

// Only the first positional argument counts; named and further ones are not looked at. The result
// refers into args and must not outlive it.
const Value& argument(const CallArgs& args, const char* test)
{
    if (args.positional.empty())
        throw EvalError(std::string("the '") + test + "' test needs an argument");
    return args.positional.front();
}

// Booleans are a kind of their own here, so true is not an integer and "true is odd" throws
// instead of answering.
bool isInteger(const Value& v)
{
    return v.kind() == Value::Kind::Integer;
}

bool caseIs(const Value& v, bool upper)
{
    if (!v.isString())
        return false;
    // Fails at the first letter of the opposite case: with upper set, "AB1" passes and "Ab" stops
    // at the b. The casts are needed because the character functions are undefined for negative
    // values, which UTF-8 bytes can be as plain char.
    for (const char c : v.string())
        if (upper ? std::islower(static_cast<unsigned char>(c)) : std::isupper(static_cast<unsigned char>(c)))
            return false;
    return true;
}

const std::unordered_map<std::string, Test>& tests()
{
    // Built on the first call and only read afterwards; the language makes that first
    // initialisation thread-safe. Names match exactly, and aliases such as eq, equalto and == are
    // separate entries that pass their own name on for the error message. In the "in" test the
    // tested value is the left operand, so "2 is in [1, 2]" holds.
    static const std::unordered_map<std::string, Test> table = {
        {"defined", [](const Value& v, const CallArgs&) { return !v.isUndefined(); }},
        {"undefined", [](const Value& v, const CallArgs&) { return v.isUndefined(); }},
        {"none", [](const Value& v, const CallArgs&) { return v.isNone(); }},
        {"string", [](const Value& v, const CallArgs&) { return v.isString(); }},
        {"mapping", [](const Value& v, const CallArgs&) { return v.isObject(); }},
        // Python's len() plus indexing: str, list, dict (and Jinja's undefined).
        {"sequence", [](const Value& v, const CallArgs&) {
             return v.isString() || v.isArray() || v.isObject() || v.isUndefined();
         }},
        {"iterable", [](const Value& v, const CallArgs&) {
             return v.isString() || v.isArray() || v.isObject() || v.isUndefined();
         }},
        {"number", [](const Value& v, const CallArgs&) { return v.isNumber(); }},
        {"integer", [](const Value& v, const CallArgs&) { return isInteger(v); }},
        {"float", [](const Value& v, const CallArgs&) { return v.kind() == Value::Kind::Float; }},
        {"boolean", [](const Value& v, const CallArgs&) { return v.kind() == Value::Kind::Boolean; }},
        {"true", [](const Value& v, const CallArgs&) { return v.kind() == Value::Kind::Boolean && v.boolean(); }},
        {"false", [](const Value& v, const CallArgs&) { return v.kind() == Value::Kind::Boolean && !v.boolean(); }},
        {"callable", [](const Value& v, const CallArgs&) { return v.kind() == Value::Kind::Function; }},
        {"in", [](const Value& v, const CallArgs& a) { return binaryOperator("in", v, argument(a, "in")).truthy(); }},
        {"odd", [](const Value& v, const CallArgs&) {
             if (!isInteger(v))
                 throw EvalError("the 'odd' test needs an integer");
             // Compared with 0 and not 1 because the remainder takes the sign of the value: -3 % 2
             // is -1, which is still odd.
             return v.integer() % 2 != 0;
         }},
        {"even", [](const Value& v, const CallArgs&) {
             if (!isInteger(v))
                 throw EvalError("the 'even' test needs an integer");
             return v.integer() % 2 == 0;
         }},
        {"divisibleby", [](const Value& v, const CallArgs& a) {
             // Goes through the template's own % operator, so operand checks are the same as in an
             // expression. 9 against 3 leaves 0 and passes; 10 leaves 1 and fails.
             return binaryOperator("%", v, argument(a, "divisibleby")).number() == 0;
         }},
        {"eq", [](const Value& v, const CallArgs& a) { return equals(v, argument(a, "eq")); }},
        {"equalto", [](const Value& v, const CallArgs& a) { return equals(v, argument(a, "equalto")); }},
        {"==", [](const Value& v, const CallArgs& a) { return equals(v, argument(a, "==")); }},
        {"ne", [](const Value& v, const CallArgs& a) { return !equals(v, argument(a, "ne")); }},
        {"!=", [](const Value& v, const CallArgs& a) { return !equals(v, argument(a, "!=")); }},
        {"lt", [](const Value& v, const CallArgs& a) { return binaryOperator("<", v, argument(a, "lt")).truthy(); }},
        {"lessthan", [](const Value& v, const CallArgs& a) { return binaryOperator("<", v, argument(a, "lessthan")).truthy(); }},
        {"le", [](const Value& v, const CallArgs& a) { return binaryOperator("<=", v, argument(a, "le")).truthy(); }},
        {"gt", [](const Value& v, const CallArgs& a) { return binaryOperator(">", v, argument(a, "gt")).truthy(); }},
        {"greaterthan", [](const Value& v, const CallArgs& a) { return binaryOperator(">", v, argument(a, "greaterthan")).truthy(); }},
        {"ge", [](const Value& v, const CallArgs& a) { return binaryOperator(">=", v, argument(a, "ge")).truthy(); }},
        {"lower", [](const Value& v, const CallArgs&) { return caseIs(v, false); }},
        {"upper", [](const Value& v, const CallArgs&) { return caseIs(v, true); }},
    };
    return table;
}

} // namespace

bool hasTest(const std::string& name)
{
    return tests().count(name) > 0;
}

bool applyTest(const std::string& name, const Value& input, const CallArgs& args)
{
    // One lookup serves both the check and the call. An unknown name throws here, so calling
    // hasTest first is not required.
    const auto it = tests().find(name);
    if (it == tests().end())
        throw EvalError("no test named '" + name + "'");
    return it->second(input, args);
}

} // namespace qm::runtime::jinja
