#pragma once

#include "model/conversation.h"

#include <QList>
#include <QString>

namespace qm {

// Whether a reply announces or describes a change instead of making it: its lower-cased text
// contains one of a fixed list of phrases ("let's ", "i'll ", "here's the updated", ...).
bool describesUnmadeChange(const QString& text);

// The signature of a batch of tool calls: name, "|", raw arguments, joined with ";".
QString batchSignature(const QList<PartialToolCall>& calls);

} // namespace qm
