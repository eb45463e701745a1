/*
 * Keeps the tools in a list searched from the front by exact name; add() overwrites a match, so no
 * name is held twice.
 */
#include "agent/tool_registry.h"

namespace qm {

void ToolRegistry::add(AnyToolDefinition definition)
{
    for (AnyToolDefinition& existing : m_definitions) {
        if (existing.name == definition.name) {
            existing = std::move(definition);
            return;
        }
    }
    m_definitions.append(std::move(definition));
}

// The pointer leads into the list, so it must not be kept across a later add().
const AnyToolDefinition* ToolRegistry::find(const QString& name) const
{
    for (const AnyToolDefinition& definition : m_definitions) {
        if (definition.name == name)
            return &definition;
    }
    return nullptr;
}

} // namespace qm
