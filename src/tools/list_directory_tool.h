#pragma once

#include "model/tool_types.h"

#include <QSet>
#include <QString>

#include <optional>

namespace qm::ListDirectoryTool {

// list_directory's arguments; every field may be absent.
struct Input {
    std::optional<QString> path;
    std::optional<bool> recursive;
    std::optional<qint64> maxDepth;

    // Throws ToolError when the bytes do not decode (invoke falls back to the defaults instead).
    static Input decode(const QByteArray& arguments);
};

// Entry names the recursive listing leaves out, files and folders alike.
const QSet<QString>& noiseNames();

// The tool's definition, made once per process.
const AnyToolDefinition& definition();

// Lists a folder flat, or depth-first in pre-order down to maxDepth (default 3). Bad arguments
// fall back to the defaults; only a cancelled walk throws (CancelledError).
ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken& cancel);

} // namespace qm::ListDirectoryTool
