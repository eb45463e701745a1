/*
 * Supplies fixed wording as string constants: some are whole messages, others are pieces to put
 * around a value known only at run time. The pieces carry their own spaces and blank lines, so
 * they join without added separators. The edit_file named in several texts is also the name
 * isWriteTool() tests, so a rename must reach both.
 */
#pragma once

#include <QString>

// The texts the agent loop sends to the model or shows in the transcript.
namespace qm::loop_texts {

inline const QString kUnmadeChangeNudge = QStringLiteral(
    "You described the change but did not make it. Emit the tool call now (e.g. edit_file) to actually apply it — do not describe it again. If no file change is actually needed, say so explicitly in one sentence.");
inline const QString kContinueNudge = QStringLiteral(
    "Continue. Either call a tool to make the change, or give your final answer.");

inline const QString kRejectionStart = QStringLiteral(
    "Edit rejected: you have not read ");
inline const QString kRejectionEnd = QStringLiteral(
    " yet this session, so old_string can't be trusted. Its current exact content is provided below — base your edit_file on it.");
inline const QString kContentStart = QStringLiteral(
    "Current exact content of ");
// Ends in a blank line, so text appended after it starts on its own line with its first
// indentation intact.
inline const QString kContentEnd = QStringLiteral(
    " — copy old_string verbatim from this (including indentation):\n\n");
inline const QString kFollowUpStart = QStringLiteral(
    "That edit failed because old_string didn't match the file. Here is the CURRENT exact content of ");
inline const QString kFollowUpEnd = QStringLiteral(
    " — copy old_string verbatim from this (including indentation) for your next edit_file call:\n\n");

inline const QString kStopStart = QStringLiteral(
    "I tried ");
inline const QString kStopMiddle = QStringLiteral(
    " times to edit ");
inline const QString kStopEnd = QStringLiteral(
    " but couldn't match the text to change — this model keeps reproducing the snippet inexactly, which is a limitation of smaller/vision models on fine-grained edits. To move forward: switch to a coder model (e.g. Qwen2.5-Coder 14B or Qwen3 30B-A3B) for precise edits, or ask me to rewrite the whole file. Stopping here so we don't loop.");

inline const QString kLoopLimit = QStringLiteral(
    "Loop limit reached.");
// ContextWindow::compact() places this between the system messages and the kept tail.
inline const QString kTrimNote = QStringLiteral(
    "[Earlier conversation trimmed — context window was getting full. The task continues below.]");

inline const QString kUnknownTool = QStringLiteral(
    "Unknown tool: ");
inline const QString kToolError = QStringLiteral(
    "Tool error: ");
inline const QString kDenied = QStringLiteral(
    "[DENIED] ");
inline const QString kDeniedByUser = QStringLiteral(
    "User denied this action.");
// executeCall() uses this when the wait is cancelled, and also when an approval arrives together
// with a stop.
inline const QString kDeniedByStop = QStringLiteral(
    "Stopped by the user.");
// The answer when no delegate took the approval request, so the call is denied instead of waiting.
inline const QString kDeniedNoSession = QStringLiteral(
    "No one is present to approve this action.");

inline const QString kPreviewFollowUpStart = QStringLiteral(
    "Automated preview check of ");
// Opens with a blank line to set the instruction apart from what comes before it.
inline const QString kPreviewFollowUpEnd = QStringLiteral(
    "\n\nThe page has problems. Fix them with the smallest possible follow-up edit. Stop once the check is clean.");

} // namespace qm::loop_texts
