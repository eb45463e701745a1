/*
 * Keeps the message list for the model beside a parallel list of token estimates, and shortens
 * both on request. append() and compact() change the two lists together, because estimatedTokens()
 * uses one index for both. compact() builds a second window and replaces this one only at the end.
 */
#include "agent/context_window.h"
#include "agent/loop_texts.h"

#include <QSet>

namespace qm {

void ContextWindow::append(Message message)
{
    m_messages.append(std::move(message));
    m_costs.append(kUncounted);
}

void ContextWindow::seed(Message systemPrompt, const QList<Message>& history)
{
    if (!m_messages.isEmpty())
        return;
    append(std::move(systemPrompt));
    for (const Message& message : history) {
        if (message.role == Role::system || std::holds_alternative<content::Notice>(message.content))
            continue;
        append(message);
    }
}

std::int64_t ContextWindow::estimatedTokens() const
{
    std::int64_t total = 0;
    for (qsizetype i = 0; i < m_messages.size(); ++i) {
        std::int64_t& cost = m_costs[i];
        // A const method fills the cache through the mutable list, so even concurrent readers
        // would need a lock.
        if (cost == kUncounted)
            cost = m_messages.at(i).messageTokenCost();
        total += cost;
    }
    return total;
}

namespace {

QList<ToolCall> callsOf(const Message& message)
{
    if (const auto* composite = std::get_if<content::Composite>(&message.content))
        return composite->toolCalls;
    if (const auto* calls = std::get_if<content::ToolCalls>(&message.content))
        return calls->calls;
    return {};
}

} // namespace

std::optional<ContextWindow::Compaction> ContextWindow::compact()
{
    // Positions in the window, so each kept message keeps its counted estimate.
    QList<qsizetype> system;
    QList<qsizetype> others;
    for (qsizetype i = 0; i < m_messages.size(); ++i)
        (m_messages.at(i).role == Role::system ? system : others).append(i);
    if (others.size() <= kKeptMessages)
        return std::nullopt;

    const QList<qsizetype> tail = others.mid(others.size() - kKeptMessages);
    // Call ids are gathered from the whole tail before a result is tested. With 25 other messages,
    // positions 5 to 24 form the tail; a result at 5 that answers a call at 4 finds no id here and
    // is dropped, giving 25 before and 19 kept.
    QSet<QString> answerable;
    for (const qsizetype i : tail) {
        for (const ToolCall& call : callsOf(m_messages.at(i)))
            answerable.insert(call.id);
    }
    QList<qsizetype> kept;
    for (const qsizetype i : tail) {
        const Message& message = m_messages.at(i);
        const auto* result = std::get_if<content::ToolResultContent>(&message.content);
        if (message.role == Role::tool && result && !answerable.contains(result->result.callID))
            continue;
        kept.append(i);
    }

    ContextWindow trimmed;
    const auto keep = [&](qsizetype i) {
        trimmed.m_messages.append(m_messages.at(i));
        trimmed.m_costs.append(m_costs.at(i));
    };
    for (const qsizetype i : system)
        keep(i);
    // The note has the system role, so a later compaction keeps it and does not count it towards
    // the 20. append() marks its cost as uncounted.
    trimmed.append(Message::make(Role::system, content::Text{loop_texts::kTrimNote}));
    for (const qsizetype i : kept)
        keep(i);
    *this = std::move(trimmed);
    return Compaction{others.size(), kept.size()};
}

} // namespace qm
