#pragma once

#include <QString>
#include <QStringView>

namespace qm {

// Cleans a finished reply for the transcript: cuts at the first stop marker ("<|im_end|>", else
// "<|endoftext|>", else "<|im_start|>"), removes "<tool_call>…</tool_call>" blocks, code fences
// that hold a tool call, an unclosed trailing fence that looks like one, bare tool-call objects
// (every occurrence), fences left empty; then folds three or more line breaks into two and trims.
// Linear in the length of the text.
QString stripToolCallMarkup(QStringView text);

// The part of a reply still being streamed that can be shown: the text before the earliest of
// "<tool_call>", "```", "{\"", "{{", "[TOOL_CALLS]" and "<|", trimmed.
QString textBeforeToolCall(QStringView text);

// The markers textBeforeToolCall() cuts at.
inline constexpr QStringView kToolCallStartMarkers[] = {u"<tool_call>", u"```", u"{\"", u"{{", u"[TOOL_CALLS]", u"<|"};

} // namespace qm
