#pragma once

#include "model/tool_types.h"

#include <QList>

namespace qm {

// The six built-in tool definitions, each made once per process on first use:
// read_file, write_file, edit_file, list_directory, search_files, run_command.
QList<AnyToolDefinition> builtInToolDefinitions();

} // namespace qm
