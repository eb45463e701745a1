#pragma once

#include "model/tool_types.h"

#include <QList>
#include <QString>

namespace qm {

// The tools a model may call, by name, in the order they were registered. Filled once when a
// session is made and never changed afterwards, so it is shared read-only with the loop's thread.
class ToolRegistry final {
public:
    // The six built-in tools: read_file, write_file, edit_file, list_directory, search_files,
    // run_command.
    static ToolRegistry makeDefault();

    // Adds a tool under its name; a tool of the same name is replaced in its place.
    void add(AnyToolDefinition definition);
    // The tool of exactly that name (case-sensitive), if any.
    const AnyToolDefinition* find(const QString& name) const;
    // Every tool, in registration order.
    const QList<AnyToolDefinition>& definitions() const { return m_definitions; }

private:
    QList<AnyToolDefinition> m_definitions;
};

} // namespace qm
