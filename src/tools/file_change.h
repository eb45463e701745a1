#pragma once

#include "model/tool_types.h"

#include <QString>

#include <optional>

namespace qm {

// Copies a regular file through the context's backup service before a tool changes it. A missing
// service, a path that is not a regular file and a failed copy are logged and otherwise ignored:
// the change goes ahead without a copy.
void backUpBeforeChange(const ToolContext& context, const QString& resolvedPath);

// Where a path leads now, as native bytes: the real path of what it names, every link followed;
// for a missing file, the real path of its folder and its name; for a dangling link, the link's
// own text. It changes when the path, or a folder on the way, is swapped for a link elsewhere.
QByteArray fileLocation(const QString& resolvedPath);

// A file as it is now: missing, or a regular file with the SHA-256 of its bytes, each with its
// location; none when it cannot be read as a regular file.
std::optional<ShownFile> currentFileState(const QString& resolvedPath);

// The error result for a change the user approved from a preview when the file is no longer as
// the preview showed it (`now`); none when it is, or when no preview was shown.
std::optional<ToolResult> refuseIfChangedSinceShown(const ToolContext& context, const std::optional<ShownFile>& now,
                                                    const QString& displayPath);

} // namespace qm
