#include "agent/context_window.h"
#include "agent/loop_texts.h"

#include <QSet>

namespace qm {

void ContextWindow::seed(Message systemPrompt, const QList<Message>& history)
{
    if (!m_messages.isEmpty())
        return;
    m_messages.append(std::move(systemPrompt));
    for (const Message& message : history) {
        if (message.role == Role::system || std::holds_alternative<content::Notice>(message.content))
            continue;
        m_messages.append(message);
    }
}

std::int64_t ContextWindow::estimatedTokens() const
{
    std::int64_t total = 0;
    for (const Message& message : m_messages)
        total += message.messageTokenCost();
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
    QList<Message> system;
    QList<Message> others;
    for (const Message& message : m_messages)
        (message.role == Role::system ? system : others).append(message);
    if (others.size() <= kKeptMessages)
        return std::nullopt;

    const QList<Message> tail = others.mid(others.size() - kKeptMessages);
    QSet<QString> answerable;
    for (const Message& message : tail) {
        for (const ToolCall& call : callsOf(message))
            answerable.insert(call.id);
    }
    QList<Message> kept;
    for (const Message& message : tail) {
        const auto* result = std::get_if<content::ToolResultContent>(&message.content);
        if (message.role == Role::tool && result && !answerable.contains(result->result.callID))
            continue;
        kept.append(message);
    }

    m_messages = system;
    m_messages.append(Message::make(Role::system, content::Text{loop_texts::kTrimNote}));
    m_messages.append(kept);
    return Compaction{others.size(), kept.size()};
}

} // namespace qm
