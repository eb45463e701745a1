#pragma once

#include "model/conversation.h"
#include "model/session_records.h"

#include <QList>

#include <atomic>

namespace qm {

// How far a history load has come, shared between the threads that do it and its owner; the
// owner sets `cancelled` to end it early.
struct HistoryProgress {
    std::atomic<bool> cancelled{false};
    std::atomic<qsizetype> expected{0}; // rows the session holds (0: not known)
    std::atomic<qsizetype> read{0};
    std::atomic<qsizetype> decoded{0};

    // Reading and decoding each count for half; 0 while the size is not known.
    double fraction() const;
};

// Stored rows back as conversation messages, in the rows' order; rows that do not convert
// (QMMessage::toMessage() gives none) are left out. A long history is decoded on several threads
// at once while the caller waits, and each row's content bytes are let go as soon as the row is
// decoded, so the raw and the decoded history are not held whole side by side. An exception of a
// decoding thread (out of memory) reaches the caller. With `progress`, each decoded row is
// counted there, and once it is cancelled the decoding stops and the result is empty.
QList<Message> toMessages(QList<QMMessage> rows, HistoryProgress* progress = nullptr);

} // namespace qm
