/*
 * Renders the statement nodes of a template by walking the tree against a shared Context, which
 * carries the current scope, output buffer, error position and step count. renderBody runs a list
 * of statements and hands any flow other than Normal to its caller, so a loop control passes
 * through nested ifs until a ForStmt takes it. Loops and macro calls open scopes through guards,
 * and set blocks and macros redirect output the same way. Failures are thrown as EvalError, so the
 * position has to be set before a step that can fail.
 */
#include "runtime/text/template/ast.h"
#include "runtime/text/template/builtins.h"
#include "runtime/text/template/context.h"
#include "runtime/text/template/limits.h"
#include "runtime/text/template/python_format.h"

namespace qm::runtime::jinja {

namespace {

// One target takes the whole value, even a list. Several targets need an array of exactly their
// number, and this is checked before the first assignment, so a mismatch binds none of them.
void bindTargets(Context& context, const std::vector<std::string>& targets, const Value& value)
{
    if (targets.size() == 1) {
        context.assign(targets.front(), value);
        return;
    }
    if (!value.isArray())
        throw EvalError("cannot unpack a " + value.typeName() + " into " + std::to_string(targets.size()) + " names");
    const Array& items = value.array();
    if (items.size() != targets.size())
        throw EvalError("expected " + std::to_string(targets.size()) + " values to unpack, got "
                        + std::to_string(items.size()));
    for (std::size_t i = 0; i < targets.size(); ++i)
        context.assign(targets[i], items[i]);
}

// Builds a new object for each pass. For the first of three items, index is 1, index0 is 0,
// revindex is 3 and revindex0 is 2.
Value loopObject(const Array& items, std::size_t index)
{
    const auto length = static_cast<std::int64_t>(items.size());
    const auto i = static_cast<std::int64_t>(index);
    Object loop;
    loop.entries.reserve(12);
    loop.set("index", Value(i + 1));
    loop.set("index0", Value(i));
    loop.set("revindex", Value(length - i));
    loop.set("revindex0", Value(length - i - 1));
    loop.set("first", Value(index == 0));
    loop.set("last", Value(i == length - 1));
    loop.set("length", Value(length));
    loop.set("depth", Value(1));
    loop.set("depth0", Value(0));
    loop.set("previtem", index > 0 ? items[index - 1] : Value::undefined("there is no previous item"));
    loop.set("nextitem", i + 1 < length ? items[index + 1] : Value::undefined("there is no next item"));
    // The index is captured by value, so the function does not depend on the loop counter. At
    // index 4 with three arguments, 4 % 3 picks the second; the empty check comes first because
    // the modulo would divide by zero.
    loop.set("cycle", Value::function([index](const CallArgs& args) {
        if (args.positional.empty())
            throw EvalError("no items for cycling given");
        return args.positional[index % args.positional.size()];
    }));
    return Value::object(std::move(loop));
}

} // namespace

Flow renderBody(const Body& body, Context& context)
{
    for (const auto& stmt : body) {
        // Counted before each statement, so even statements that print nothing use up steps.
        context.step();
        const Flow flow = stmt->render(context);
        if (flow != Flow::Normal)
            return flow;
    }
    return Flow::Normal;
}

Flow TextStmt::render(Context& context) const
{
    context.output() += text;
    return Flow::Normal;
}

Flow OutputStmt::render(Context& context) const
{
    const Value value = expr->eval(context);
    context.output() += toStr(value);
    // Checked after appending, so the buffer can pass the limit by one value before this throws.
    // Inside a set block or macro, the size is that of the capture buffer.
    if (context.output().size() > kMaxTextBytes) {
        context.setPosition(offset);
        throw EvalError("template output is too large");
    }
    return Flow::Normal;
}

Flow IfStmt::render(Context& context) const
{
    // Conditions are evaluated in order and stop at the first true one; later conditions are not
    // evaluated at all.
    for (const auto& [condition, body] : branches)
        if (condition->eval(context).truthy())
            return renderBody(body, context);
    return renderBody(otherwise, context);
}

Flow ForStmt::render(Context& context) const
{
    const Value source = iterable->eval(context);
    // Evaluating the expression may have moved the position, so it is set back for errors raised
    // by iterate.
    context.setPosition(iterable->offset);
    Array items = iterate(source);
    context.step(items.size());
    // Filtering is a separate pass before the loop, so loop.length, loop.last and loop.nextitem
    // count only the kept items. The filter sees the targets but not this loop's own loop object.
    if (filter) {
        Array kept;
        for (const auto& item : items) {
            context.step();
            Context::ScopeGuard scope(context, context.scope());
            bindTargets(context, targets, item);
            if (filter->eval(context).truthy())
                kept.push_back(item);
        }
        items = std::move(kept);
    }
    // The else body runs when there was nothing to loop over, including when the filter dropped
    // everything, but not after a break. Its flow is returned, so a break there reaches an
    // enclosing loop.
    if (items.empty())
        return renderBody(otherwise, context);
    Scope* outer = context.scope();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Every pass starts from the same outer scope instead of stacking on the one before.
        Context::ScopeGuard scope(context, outer);
        context.setPosition(offset);
        context.step();
        bindTargets(context, targets, items[i]);
        context.assign("loop", loopObject(items, i));
        // Only Break ends the loop; any other flow merely ends this pass. Returning Normal below
        // keeps a break from also stopping an outer loop.
        if (renderBody(body, context) == Flow::Break)
            break;
    }
    return Flow::Normal;
}

Flow SetStmt::render(Context& context) const
{
    Value result;
    if (value) {
        result = value->eval(context);
    } else {
        // The block form captures its rendered body as a string. The inner braces end the output
        // guard before the buffer is moved from.
        std::string buffer;
        {
            Context::OutputGuard guard(context, buffer);
            renderBody(body, context);
        }
        result = Value(std::move(buffer));
    }
    context.setPosition(offset);
    if (!attribute.empty()) {
        // For a target such as ns.x, the front name is looked up and the namespace it holds is
        // changed; no variable is rebound.
        const Value target = context.lookup(targets.front());
        if (target.kind() != Value::Kind::Namespace)
            throw EvalError("cannot assign attribute on non-namespace object");
        target.namespaceObject().set(attribute, std::move(result));
        return Flow::Normal;
    }
    bindTargets(context, targets, result);
    return Flow::Normal;
}

Flow MacroStmt::render(Context& context) const
{
    // Rendering a macro only defines it; the body runs when the function is called. The function
    // holds plain pointers to this node and the context, so both must outlive every call.
    const MacroStmt* macro = this;
    Context* ctx = &context;
    context.assign(name, Value::function([macro, ctx](const CallArgs& args) {
        Context& context = *ctx;
        if (args.positional.size() > macro->parameters.size())
            throw EvalError("macro '" + macro->name + "' takes not more than "
                            + std::to_string(macro->parameters.size()) + " argument(s)");
        // Stays outside the try so that leaveCall runs only for a call that was entered. Both the
        // normal and the throwing path then leave exactly once.
        context.enterCall();
        std::string buffer;
        try {
            // The scope hangs off the globals, so the body does not see the local variables of its
            // caller.
            Context::ScopeGuard scope(context, &context.globals());
            for (std::size_t i = 0; i < macro->parameters.size(); ++i) {
                const auto& [param, fallback] = macro->parameters[i];
                if (i < args.positional.size()) {
                    context.assign(param, args.positional[i]);
                    continue;
                }
                const auto named = std::find_if(args.named.begin(), args.named.end(),
                                                [&](const auto& entry) { return entry.first == param; });
                if (named != args.named.end())
                    context.assign(param, named->second);
                else if (fallback)
                    context.assign(param, fallback->eval(context));
                else
                    context.assign(param, Value::undefined("parameter '" + param + "' was not provided"));
            }
            for (const auto& [key, value] : args.named) {
                const bool known = std::any_of(macro->parameters.begin(), macro->parameters.end(),
                                               [&](const auto& p) { return p.first == key; });
                if (!known)
                    throw EvalError("macro '" + macro->name + "' takes no keyword argument '" + key + "'");
            }
            Context::OutputGuard output(context, buffer);
            renderBody(macro->body, context);
        } catch (...) {
            context.leaveCall();
            throw;
        }
        context.leaveCall();
        return Value(std::move(buffer));
    }));
    return Flow::Normal;
}

Flow LoopControlStmt::render(Context&) const
{
    return flow;
}

} // namespace qm::runtime::jinja
