#pragma once

#include "model/tool_types.h"

#include <QSet>
#include <QString>

#include <optional>

namespace qm::SearchFilesTool {

// search_files's arguments.
struct Input {
    QString query;
    std::optional<QString> path;
    std::optional<QString> filePattern;
    std::optional<bool> caseSensitive;
    std::optional<qint64> maxResults;

    // Throws ToolError when the bytes do not decode.
    static Input decode(const QByteArray& arguments);
};

// Entry names the search never enters or reads.
const QSet<QString>& noiseNames();

// The tool's definition, made once per process.
const AnyToolDefinition& definition();

// Searches the regular UTF-8 files under a folder for a literal text, in sorted walk order,
// keeping the first maxResults hits (default 50). Folder links are not entered; FIFOs and devices
// are never opened for reading. Throws ToolError for bad arguments and CancelledError.
ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken& cancel);

} // namespace qm::SearchFilesTool
