#pragma once

#include "model/conversation.h"

#include <QList>
#include <QString>

#include <map>
#include <stdexcept>

namespace qm {

// A reply that asks for more tool calls than one reply may carry.
class TooManyToolCalls : public std::runtime_error {
public:
    TooManyToolCalls();
};

// The fragments of the tool calls of one streamed reply, merged by index.
class ToolCallTable final {
public:
    // Appends the fragment's id, name and arguments (each where present) to its index's entry.
    // Throws TooManyToolCalls for a fragment that would make more than kMaxToolCallsPerReply
    // entries.
    void add(const PartialToolCall& fragment);
    // The entries ascending by index; entries without a name are dropped; empty ids and
    // arguments become absent.
    QList<PartialToolCall> finish() const;

private:
    struct Entry {
        QString id;
        QString name;
        QString arguments;
    };
    std::map<std::int64_t, Entry> m_entries;
};

// The text, reasoning and finished tool calls of one model call.
struct TurnAccumulator {
    QString text;
    QString reasoning;
    QList<PartialToolCall> toolCalls; // filled when the reply's done chunk arrives

    // The assistant message of the turn: text and reasoning (absent when empty) and the calls
    // (a call without an id gets an upper-case UUID text, one without arguments "{}").
    Message toMessage() const;
};

} // namespace qm
