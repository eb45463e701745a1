/*
 * Merges the streamed pieces of a reply into whole tool calls and builds the assistant's message
 * from them. add() collects pieces under their index, finish() lists the merged calls, and
 * toMessage() combines such a list with the text and reasoning.
 */
#include "agent/turn_accumulator.h"

#include "backends/model_backend.h"

#include <QUuid>

namespace qm {

TooManyToolCalls::TooManyToolCalls()
    : std::runtime_error(QStringLiteral("The model asked for more than %1 tool calls in one reply, so the reply was "
                                        "not used.")
                             .arg(kMaxToolCallsPerReply)
                             .toStdString())
{
}

void ToolCallTable::add(const PartialToolCall& fragment)
{
    auto [at, created] = m_entries.try_emplace(fragment.index);
    // Further pieces of a known call pass even at the limit. The new entry is removed before the
    // throw, so the earlier calls stay as they were.
    if (created && m_entries.size() > kMaxToolCallsPerReply) {
        m_entries.erase(at);
        throw TooManyToolCalls();
    }
    Entry& entry = at->second;
    // Ids and names are appended just like arguments: "read_" followed by "file" gives
    // "read_file".
    if (fragment.id)
        entry.id += *fragment.id;
    if (fragment.name)
        entry.name += *fragment.name;
    if (fragment.argumentsDelta)
        entry.arguments += *fragment.argumentsDelta;
}

QList<PartialToolCall> ToolCallTable::finish() const
{
    QList<PartialToolCall> calls;
    for (const auto& [index, entry] : m_entries) {
        if (entry.name.isEmpty())
            continue;
        PartialToolCall call;
        // The original index is kept, so dropping a nameless entry 1 leaves calls 0 and 2.
        call.index = index;
        if (!entry.id.isEmpty())
            call.id = entry.id;
        call.name = entry.name;
        if (!entry.arguments.isEmpty())
            call.argumentsDelta = entry.arguments;
        calls << call;
    }
    return calls;
}

Message TurnAccumulator::toMessage() const
{
    content::Composite composite;
    if (!text.isEmpty())
        composite.text = text;
    if (!reasoning.isEmpty())
        composite.reasoning = reasoning;
    for (const PartialToolCall& partial : toolCalls) {
        if (!partial.name || partial.name->isEmpty())
            continue;
        ToolCall call;
        // A tool result names its call by this id, so a missing one is made up here.
        call.id = partial.id.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        call.name = *partial.name;
        call.arguments = partial.argumentsDelta ? partial.argumentsDelta->toUtf8() : QByteArrayLiteral("{}");
        composite.toolCalls << call;
    }
    return Message::make(Role::assistant, composite);
}

} // namespace qm
