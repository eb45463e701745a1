#pragma once

#include "model/tool_types.h"

#include <QString>

namespace qm {

// Copies a regular file through the context's backup service before a tool changes it. A missing
// service, a path that is not a regular file and a failed copy are logged and otherwise ignored:
// the change goes ahead without a copy.
void backUpBeforeChange(const ToolContext& context, const QString& resolvedPath);

} // namespace qm
