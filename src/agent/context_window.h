#pragma once

#include "model/conversation.h"

#include <QList>

#include <cstdint>
#include <optional>

namespace qm {

// The conversation as the model sees it: system prompt, user messages, assistant turns, tool
// results and the loop's corrective messages. A value owned by one agent loop.
class ContextWindow final {
public:
    // How many non-system messages a compaction keeps.
    static constexpr qsizetype kKeptMessages = 20;

    const QList<Message>& messages() const { return m_messages; }
    bool isEmpty() const { return m_messages.isEmpty(); }
    void append(Message message);

    // Fills an empty window: the system prompt, then the history without system messages and
    // notices. A window that holds anything stays as it is.
    void seed(Message systemPrompt, const QList<Message>& history);

    // The estimated tokens of every message (trim notes and the prompt included). Each message is
    // counted once, the first time an estimate needs it: a long history is not counted again
    // before every request.
    std::int64_t estimatedTokens() const;

    // What one compaction did.
    struct Compaction {
        qsizetype before = 0; // non-system messages before
        qsizetype kept = 0;   // non-system messages kept
    };
    // Keeps the system messages, adds one trim note and keeps the last 20 other messages, when
    // there are more than 20. Tool results whose assistant call was trimmed away are dropped too,
    // since servers reject such a history.
    std::optional<Compaction> compact();

private:
    static constexpr std::int64_t kUncounted = -1;

    QList<Message> m_messages;
    // The estimate of each message, in step with m_messages; kUncounted until first needed.
    mutable QList<std::int64_t> m_costs;
};

} // namespace qm
