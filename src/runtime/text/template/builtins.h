#pragma once

#include "runtime/text/template/context.h"
#include "runtime/text/template/value.h"

#include <string>

// The built-in filters, tests, methods and operators of the template language. Errors are
// thrown as EvalError.
namespace qm::runtime::jinja {

bool hasFilter(const std::string& name);
bool hasTest(const std::string& name);

Value applyFilter(const std::string& name, const Value& input, const CallArgs& args, Context& context);
bool applyTest(const std::string& name, const Value& input, const CallArgs& args);

// obj.name: dict entries, str and dict methods, namespace attributes.
Value getAttribute(const Value& object, const std::string& name);
// obj[key]: list and str indexes (negative from the end), dict entries.
Value getItem(const Value& object, const Value& key);
// obj[start:stop:step] on lists and strings.
Value slice(const Value& object, const Value& start, const Value& stop, const Value& step);

// Binary operators other than "and"/"or".
Value binaryOperator(const std::string& op, const Value& left, const Value& right);
Value unaryOperator(const std::string& op, const Value& operand);

// The items a for loop walks: list items, dict keys, string characters; undefined is empty.
Array iterate(const Value& value);

// Fails with Jinja's message when a value is undefined.
void requireDefined(const Value& value);

// The functions every template sees: raise_exception, range, namespace, dict.
void addGlobalFunctions(Scope& globals);

// Text helpers shared by filters and methods (Python semantics on UTF-8).
std::string pyStrip(const std::string& text, const Value& chars, bool left, bool right);
std::u32string codePoints(const std::string& text);
// str.replace(old, new, count); count < 0 replaces all.
std::string pyReplace(const std::string& text, const std::string& from, const std::string& to, std::int64_t count);

} // namespace qm::runtime::jinja
