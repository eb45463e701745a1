#pragma once

#include "runtime/text/template/value.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::runtime::jinja {

// An error raised while rendering; the interpreter adds the position of the node at fault.
class EvalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Variables of one level: the template's globals, a loop iteration or a macro call.
struct Scope {
    std::unordered_map<std::string, Value> variables;
    Scope* parent = nullptr;
};

// The state of one render: the scope chain, the output buffer and the position for errors.
class Context final {
public:
    Context(std::string_view source, Scope& globals);

    Value lookup(const std::string& name) const;
    // Assigns in the innermost scope.
    void assign(const std::string& name, Value value);

    std::string& output() { return *m_output; }
    Scope& globals() { return m_globals; }
    Scope* scope() { return m_scope; }

    // Remembers the node being evaluated, for the position of an error.
    void setPosition(std::size_t offset) { m_offset = offset; }
    std::size_t position() const { return m_offset; }
    std::string_view source() const { return m_source; }

    // Runs with a scope whose parent is `parent`; restores the previous scope afterwards.
    class ScopeGuard;
    // Sends output to another buffer while alive.
    class OutputGuard;

    // Counts work against the render's bound (kMaxRenderSteps).
    void step(std::uint64_t count = 1);

    // Guards macro recursion.
    void enterCall();
    void leaveCall() { --m_callDepth; }

private:
    std::string_view m_source;
    Scope& m_globals;
    Scope* m_scope;
    std::string m_mainOutput;
    std::string* m_output;
    std::size_t m_offset = 0;
    int m_callDepth = 0;
    std::uint64_t m_steps = 0;
};

class Context::ScopeGuard final {
public:
    ScopeGuard(Context& context, Scope* parent)
        : m_context(context)
        , m_previous(context.m_scope)
    {
        m_scope.parent = parent;
        context.m_scope = &m_scope;
    }
    ~ScopeGuard() { m_context.m_scope = m_previous; }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    Scope& scope() { return m_scope; }

private:
    Context& m_context;
    Scope* m_previous;
    Scope m_scope;
};

class Context::OutputGuard final {
public:
    OutputGuard(Context& context, std::string& buffer)
        : m_context(context)
        , m_previous(context.m_output)
    {
        context.m_output = &buffer;
    }
    ~OutputGuard() { m_context.m_output = m_previous; }
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;

private:
    Context& m_context;
    std::string* m_previous;
};

} // namespace qm::runtime::jinja
