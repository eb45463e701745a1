#pragma once

#include "model/tool_types.h"

#include <QString>

namespace qm::WriteFileTool {

// write_file's arguments; both required.
struct Input {
    QString path;
    QString content;

    // Throws ToolError when the bytes do not decode.
    static Input decode(const QByteArray& arguments);
};

// The tool's definition, made once per process.
const AnyToolDefinition& definition();

// Creates missing parent folders, backs up an existing regular file (a failed copy does not stop
// the write), then replaces the file atomically with the UTF-8 content. A target that exists and
// is not a regular file, or that is no longer as the context's approval preview showed it, is
// refused and nothing is written. Throws ToolError for bad arguments, a folder that cannot be
// made or a write that fails.
ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken& cancel);

} // namespace qm::WriteFileTool
