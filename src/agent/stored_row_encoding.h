#pragma once

#include "model/conversation.h"
#include "model/session_records.h"

#include <QFuture>

namespace qm {

// Messages at least this large (characters of text, arguments and results plus image bytes) are
// encoded for the store off the GUI thread: the JSON of a pasted file of 20 MB takes it hundreds
// of milliseconds.
inline constexpr qsizetype kBackgroundEncodeSize = 256 * 1024;

// Rows of at least this many bytes of JSON are written to the store off the GUI thread too.
inline constexpr qsizetype kBackgroundWriteSize = 256 * 1024;

// How large a message's content is, as counted against kBackgroundEncodeSize.
qsizetype contentSize(const Message& message);

// The store's row for a message: ready at once for an ordinary message, encoded on the global
// thread pool for a large one.
QFuture<QMMessage> encodeStoredRow(const Message& message);

} // namespace qm
