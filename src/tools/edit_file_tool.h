#pragma once

#include "model/tool_types.h"
#include "tools/apply_edit.h"

namespace qm::EditFileTool {

// Larger files are not edited: the whole text is held in memory, and the approval preview is not
// made past this size either.
inline constexpr qint64 kMaxEditableFileBytes = 8 * 1024 * 1024;

// Decodes edit_file's arguments (path, old_string and new_string required); throws ToolError.
Input decodeInput(const QByteArray& arguments);

// The tool's definition, made once per process.
const AnyToolDefinition& definition();

// Edits an existing regular UTF-8 file in place with applyEditKeepingLineEndings(), keeping a
// byte-order mark; backs the file up after a successful edit and before the atomic write. A file
// larger than kMaxEditableFileBytes is refused before it is read, and so is a file that is no
// longer as the context's approval preview showed it. Expected failures are results; bad
// arguments and a failed write throw ToolError.
ToolResult invoke(const QByteArray& arguments, const ToolContext& context, const CancellationToken& cancel);

} // namespace qm::EditFileTool
