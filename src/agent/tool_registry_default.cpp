/*
 * Fills a new registry by passing each built-in definition through add(), in the order given.
 */
#include "agent/tool_registry.h"

#include "tools/builtin_tools.h"

namespace qm {

ToolRegistry ToolRegistry::makeDefault()
{
    ToolRegistry registry;
    for (AnyToolDefinition& definition : builtInToolDefinitions())
        registry.add(std::move(definition));
    return registry;
}

} // namespace qm
