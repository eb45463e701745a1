#pragma once

#include "model/conversation.h"

#include <QList>
#include <QStringView>

namespace qm {

// The tool calls written as JSON in the raw text of a reply: every balanced object whose "name"
// is a text, wherever it stands (tags, fences, bare prose, reasoning, nested in another call),
// the first of each name only. Arguments are the object's "arguments" when that is an object,
// written compactly, else "{}"; each call gets a new UUID text as id.
QList<ToolCall> extractTextToolCalls(QStringView rawText);

} // namespace qm
