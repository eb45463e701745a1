#pragma once

// Stores of real size for the benchmark, written straight into the store file in one
// transaction (appending 10,000 messages one saved step at a time takes minutes of fsyncs).
#include "model/conversation.h"
#include "model/session_records.h"

#include <QList>
#include <QString>

#include <functional>

namespace qm::bench {

struct StoreFigures {
    qint64 messages = 0;
    qint64 contentBytes = 0; // stored content JSON
};

// Inserts the sessions through the store, then `count(session)` messages each, made by
// `message(session, position)`, a second apart.
StoreFigures fillStore(const QString& storePath, const QList<QMSession>& sessions,
                       const std::function<int(int session)>& count,
                       const std::function<Message(int session, int position)>& message);

// A long conversation: user questions (some with a screenshot), assistant turns with reasoning,
// text and a tool call, tool results (every fifth of them 100 KB to 1 MB of file text) and
// replies of a few paragraphs.
Message longConversationMessage(int position);
// How many of the first `count` messages are large tool results and images.
int largeResultsAmong(int count);
int imagesAmong(int count);

} // namespace qm::bench
