#pragma once

#include "model/tool_types.h"

#include <QString>

#include <optional>

namespace qm {

// Copies a regular file through the context's backup service before a tool changes it. A missing
// service, a path that is not a regular file and a failed copy are logged and otherwise ignored:
// the change goes ahead without a copy.
void backUpBeforeChange(const ToolContext& context, const QString& resolvedPath);

// A file as it is now: missing, or a regular file with the SHA-256 of its bytes; none when it
// cannot be read as a regular file.
std::optional<ShownFile> currentFileState(const QString& resolvedPath);

// The error result for a change the user approved from a preview when the file is no longer as
// the preview showed it (`now`); none when it is, or when no preview was shown.
std::optional<ToolResult> refuseIfChangedSinceShown(const ToolContext& context, const std::optional<ShownFile>& now,
                                                    const QString& displayPath);

} // namespace qm
