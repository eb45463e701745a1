/*
 * Evaluates the expression nodes of a parsed template by recursion. A node evaluates its children
 * against the shared Context and passes the resulting values to helpers such as getItem(),
 * applyFilter() or binaryOperator(). Nodes that call such helpers set the context position after
 * their children have run, because a child may have moved it to its own offset. Calls, filters and
 * binary operators then charge their result to the render's step bound.
 */
#include "runtime/text/template/ast.h"
#include "runtime/text/template/builtins.h"
#include "runtime/text/template/context.h"
#include "runtime/text/template/limits.h"

namespace qm::runtime::jinja {

namespace {

CallArgs evalArguments(const Arguments& args, Context& context)
{
    CallArgs out;
    out.positional.reserve(args.positional.size());
    for (const auto& arg : args.positional)
        out.positional.push_back(arg->eval(context));
    for (const auto& [name, arg] : args.named)
        out.named.emplace_back(name, arg->eval(context));
    return out;
}

} // namespace

Value LiteralExpr::eval(Context&) const
{
    return value;
}

Value NameExpr::eval(Context& context) const
{
    return context.lookup(name);
}

Value ListExpr::eval(Context& context) const
{
    Array values;
    values.reserve(items.size());
    for (const auto& item : items)
        values.push_back(item->eval(context));
    return Value::array(std::move(values));
}

Value DictExpr::eval(Context& context) const
{
    Object object;
    for (const auto& [keyExpr, valueExpr] : items) {
        const Value key = keyExpr->eval(context);
        if (!key.isString()) {
            // Points the error at the offending key instead of the whole dict; its value has not
            // been evaluated yet.
            context.setPosition(keyExpr->offset);
            throw EvalError("dict keys must be strings, not " + key.typeName());
        }
        object.set(key.string(), valueExpr->eval(context));
    }
    return Value::object(std::move(object));
}

Value AttributeExpr::eval(Context& context) const
{
    const Value target = object->eval(context);
    context.setPosition(offset);
    return getAttribute(target, name);
}

Value IndexExpr::eval(Context& context) const
{
    const Value target = object->eval(context);
    const Value key = index->eval(context);
    context.setPosition(offset);
    return getItem(target, key);
}

Value SliceExpr::eval(Context& context) const
{
    const Value target = object->eval(context);
    // An omitted part is passed on as none: x[1:] gives from 1, and none for both to and by.
    const Value from = start ? start->eval(context) : Value::none();
    const Value to = stop ? stop->eval(context) : Value::none();
    const Value by = step ? step->eval(context) : Value::none();
    context.setPosition(offset);
    return slice(target, from, to, by);
}

Value CallExpr::eval(Context& context) const
{
    const Value target = callee->eval(context);
    const CallArgs values = evalArguments(args, context);
    context.setPosition(offset);
    if (target.kind() != Value::Kind::Function) {
        // The undefined check comes before the general message, which would only name the type.
        requireDefined(target);
        throw EvalError("'" + target.typeName() + "' object is not callable");
    }
    Value result = target.function()(values);
    // Charged once the result exists, so a render can end here right after a call that succeeded.
    context.step(stepsOf(result));
    return result;
}

Value FilterExpr::eval(Context& context) const
{
    const Value input = operand->eval(context);
    const CallArgs values = evalArguments(args, context);
    context.setPosition(offset);
    Value result = applyFilter(name, input, values, context);
    context.step(stepsOf(result));
    return result;
}

Value TestExpr::eval(Context& context) const
{
    const Value input = operand->eval(context);
    const CallArgs values = evalArguments(args, context);
    context.setPosition(offset);
    // Comparing with negated flips the answer for "is not": a test that passes gives true != true,
    // hence false.
    return Value(applyTest(name, input, values) != negated);
}

Value UnaryExpr::eval(Context& context) const
{
    const Value value = operand->eval(context);
    if (op == "not")
        return Value(!value.truthy());
    context.setPosition(offset);
    return unaryOperator(op, value);
}

Value BinaryExpr::eval(Context& context) const
{
    const Value lhs = left->eval(context);
    // Like Python, "and" and "or" return an operand, not a boolean, and skip the right side when
    // the left decides: '' or 'x' gives 'x', while '' and f() gives '' without calling f.
    if (op == "and")
        return lhs.truthy() ? right->eval(context) : lhs;
    if (op == "or")
        return lhs.truthy() ? lhs : right->eval(context);
    const Value rhs = right->eval(context);
    context.setPosition(offset);
    Value result = binaryOperator(op, lhs, rhs);
    context.step(stepsOf(result));
    return result;
}

Value ConditionalExpr::eval(Context& context) const
{
    if (condition->eval(context).truthy())
        return then->eval(context);
    if (otherwise)
        return otherwise->eval(context);
    // A false condition without an else yields an undefined value, not an error.
    return Value::undefined("the conditional expression had no else branch");
}

} // namespace qm::runtime::jinja
