/*
 * Keeps the state of one render: names resolve from the innermost scope outwards, and the step and
 * call counters end templates that run or recurse too far.
 */
#include "runtime/text/template/context.h"

#include "runtime/text/template/limits.h"

namespace qm::runtime::jinja {

namespace {

constexpr int kMaxCallDepth = 100;

} // namespace

Context::Context(std::string_view source, Scope& globals)
    : m_source(source)
    , m_globals(globals)
    , m_scope(&globals)
    , m_output(&m_mainOutput)
{
}

Value Context::lookup(const std::string& name) const
{
    // The nearest scope that holds the name wins; the walk stops at a null parent.
    for (const Scope* scope = m_scope; scope; scope = scope->parent) {
        const auto it = scope->variables.find(name);
        if (it != scope->variables.end())
            return it->second;
    }
    // An unknown name is no error here; the undefined value carries the message.
    return Value::undefined("'" + name + "' is undefined");
}

void Context::assign(const std::string& name, Value value)
{
    m_scope->variables[name] = std::move(value);
}

void Context::step(std::uint64_t count)
{
    m_steps += count;
    if (m_steps > kMaxRenderSteps)
        throw EvalError("the template runs too long (more than " + std::to_string(kMaxRenderSteps) + " steps)");
}

void Context::enterCall()
{
    step();
    // Depth 100 passes and 101 throws, with the count taken back first.
    if (++m_callDepth > kMaxCallDepth) {
        --m_callDepth;
        throw EvalError("maximum recursion depth exceeded");
    }
}

} // namespace qm::runtime::jinja
