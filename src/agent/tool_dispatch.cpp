/*
 * Takes a model's tool call through approval, preview and execution. approvalRisk() decides
 * whether to ask, previewChange() works out what a write would do and records the state of the
 * file it looked at, and the call is answered by runTool() or, when refused, by denialResult().
 * The functions share no state of their own; what the approval was based on travels in the
 * returned ChangePreview.
 */
#include "agent/tool_dispatch.h"

#include "agent/call_arguments.h"
#include "agent/file_reading.h"
#include "agent/loop_texts.h"
#include "model/text_cut.h"
#include "platform/logging.h"
#include "tools/apply_edit.h"
#include "tools/file_change.h"

namespace qm {

std::optional<RiskLevel> approvalRisk(const AnyToolDefinition* definition, bool turnByTurnMode)
{
    if (!definition)
        return RiskLevel::execute;
    // Turn-by-turn mode makes even a read wait, under its own level. Any other level is returned
    // in both modes.
    if (definition->riskLevel == RiskLevel::read && !turnByTurnMode)
        return std::nullopt;
    return definition->riskLevel;
}

std::optional<DiffPayload> diffPreview(const ToolCall& call, const QString& projectPath)
{
    auto preview = previewChange(call, projectPath);
    return preview ? std::move(preview->diff) : std::nullopt;
}

std::optional<ChangePreview> previewChange(const ToolCall& call, const QString& projectPath)
{
    // Other tools, and calls without a path, give no preview at all. That differs from a preview
    // without a diff, which still pins a file.
    const bool isWrite = call.name == u"write_file";
    if (!isWrite && call.name != u"edit_file")
        return std::nullopt;
    const auto arguments = argumentsObject(call.arguments);
    const auto path = textMember(arguments, "path");
    if (!path)
        return std::nullopt;

    // Reading and pinning both use this located path, so they concern the same place; the diff
    // keeps the path as the model wrote it.
    const QString located = locateFile(*path, projectPath);
    const FileReadResult file = readLoopFile(located);
    if (file.status == FileReadStatus::notRegular || file.status == FileReadStatus::tooLarge) {
        qCInfo(lcAgentLoop) << "No preview for" << *path << "(not a regular file or too large)";
        // Nothing to show, but the approval is for what is there now: a file or link put in its
        // place before the change runs must not be written.
        return ChangePreview{std::nullopt,
                             currentFileState(located).value_or(ShownFile{true, {}, fileLocation(located)})};
    }
    // A missing file is pinned as missing, and one that is not UTF-8 is pinned by its hash
    // although its text cannot be shown. Any other status leaves this empty.
    std::optional<ShownFile> shown;
    if (file.status == FileReadStatus::missing)
        shown = ShownFile{false, {}, fileLocation(located)};
    else if (file.status == FileReadStatus::ok || file.status == FileReadStatus::notUtf8)
        shown = ShownFile{true, file.sha256, fileLocation(located)};
    DiffPayload payload{*path, file.text, {}};
    if (isWrite) {
        // A write replaces the whole file, so its content argument is the complete new text;
        // without that argument the preview shows an empty file.
        payload.after = textMember(arguments, "content").value_or(QString());
        return ChangePreview{payload, shown};
    }
    if (file.status != FileReadStatus::ok) {
        // edit_file refuses a file it cannot read as UTF-8 text: the preview shows no change.
        payload.after = payload.before;
        return ChangePreview{payload, shown};
    }
    EditFileTool::Input input;
    input.path = *path;
    // Absent strings become empty here and are left to the edit function to judge.
    input.old_string = textMember(arguments, "old_string").value_or(QString());
    input.new_string = textMember(arguments, "new_string").value_or(QString());
    // Only a JSON boolean counts: the text "true" leaves the input's default in place.
    if (const auto replaceAll = arguments.find("replace_all"); replaceAll != arguments.end() && replaceAll->is_boolean())
        input.replace_all = replaceAll->get<bool>();
    // The same edit the tool will write, so the preview and the file agree on CRLF files.
    const EditFileTool::EditOutcome outcome = EditFileTool::applyEditKeepingLineEndings(input, payload.before);
    // An edit that yields no new text leaves both sides equal, so the diff shows no change.
    payload.after = outcome.newText.value_or(payload.before);
    return ChangePreview{payload, shown};
}

ToolResult runTool(const ToolCall& call, const AnyToolDefinition* definition, const ToolContext& context,
                   const CancellationToken& cancel)
{
    if (!definition || !definition->invoke)
        return {call.id, true, loop_texts::kUnknownTool + cutMiddle(call.name, kToolNameUnits)};
    try {
        ToolResult result = definition->invoke(call.arguments, context, cancel);
        // The call's id replaces whatever the tool put there, so the result answers this call.
        result.callID = call.id;
        return result;
    } catch (const std::exception& error) {
        return {call.id, true, loop_texts::kToolError + QString::fromUtf8(error.what())};
    } catch (...) {
        // Something thrown that is not a std::exception has no message to quote.
        return {call.id, true, loop_texts::kToolError + QStringLiteral("unknown failure")};
    }
}

ToolResult denialResult(const ToolCall& call, const std::optional<QString>& note)
{
    // Only an absent note gets the default: an empty one gives "[DENIED] " alone.
    return {call.id, true, loop_texts::kDenied + note.value_or(loop_texts::kDeniedByUser)};
}

} // namespace qm
