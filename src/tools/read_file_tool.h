#pragma once

#include "model/tool_types.h"

#include <QString>

#include <optional>

namespace qm::ReadFileTool {

// read_file's arguments.
struct Input {
    QString path;
    std::optional<qint64> startLine;
    std::optional<qint64> endLine;

    // Throws ToolError when the bytes do not decode.
    static Input decode(const QByteArray& arguments);
};

// The tool's definition, made once per process.
const AnyToolDefinition& definition();

// Returns a regular file's text (at most 500 pieces), or a numbered range of its lines when both
// bounds are given. Reads in chunks and keeps only what the answer needs, so a huge file takes
// bounded memory. Throws ToolError for bad arguments and CancelledError when cancelled.
ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken& cancel);

} // namespace qm::ReadFileTool
