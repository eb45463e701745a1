#pragma once

#include "model/conversation.h"
#include "model/tool_types.h"

#include <QString>

#include <optional>

namespace qm {

// The risk under which a call must wait for the user's approval, or none when it runs at once:
// read tools run at once unless turn-by-turn mode is on; an unknown tool asks as execute.
std::optional<RiskLevel> approvalRisk(const AnyToolDefinition* definition, bool turnByTurnMode);

// The before-and-after texts of a write_file or edit_file call, without touching any file.
// `before` is empty for a missing file (or one that is not UTF-8 text); there is no preview when
// the path names something other than a regular file or a file too large to read.
std::optional<DiffPayload> diffPreview(const ToolCall& call, const QString& projectPath);

// A preview with the file it was made from, so the approved change can be refused when the file
// changes before it is written. A path that names something other than a regular file, or a file
// too large to show, has no diff but is still pinned to what is there.
struct ChangePreview {
    std::optional<DiffPayload> diff;
    std::optional<ShownFile> shown; // none when the file could not be read
};
std::optional<ChangePreview> previewChange(const ToolCall& call, const QString& projectPath);

// Runs one tool call and always gives a result answering the call's id: "Unknown tool: " and the
// name (cut in the middle past kToolNameUnits) for no definition, "Tool error: " for a thrown failure.
ToolResult runTool(const ToolCall& call, const AnyToolDefinition* definition, const ToolContext& context,
                   const CancellationToken& cancel);

// The result for a denied call: "[DENIED] " and the note, or the default text without a note.
ToolResult denialResult(const ToolCall& call, const std::optional<QString>& note);

} // namespace qm
