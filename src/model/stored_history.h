#pragma once

#include "model/conversation.h"
#include "model/session_records.h"

#include <QList>

namespace qm {

// Stored rows back as conversation messages, in the rows' order; rows that do not convert
// (QMMessage::toMessage() gives none) are left out. A long history is decoded on several threads
// at once while the caller waits, and each row's content bytes are let go as soon as the row is
// decoded, so the raw and the decoded history are not held whole side by side. An exception of a
// decoding thread (out of memory) reaches the caller.
QList<Message> toMessages(QList<QMMessage> rows);

} // namespace qm
