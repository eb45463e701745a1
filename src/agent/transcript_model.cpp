/*
 * Presents a list of messages to Qt views. data() picks a message by row and translates its
 * content variant into plain values through the helpers above it, while append() and reset()
 * change the list between the begin and end calls that keep attached views in step. Both announce
 * a new count only after the rows have changed.
 */
#include "agent/transcript_model.h"

#include <QVariantList>
#include <QVariantMap>

namespace qm {

namespace {

QString kindText(const MessageContent& content)
{
    // The variant's index picks the name, so this order must match the alternatives of
    // MessageContent: index 2 gives "toolCalls". An alternative added there needs a name here, or
    // the lookup reads past the end.
    static const char* const names[] = {"text", "userInput", "toolCalls", "toolResult", "composite", "notice"};
    return QString::fromLatin1(names[content.index()]);
}

QString visibleText(const MessageContent& content)
{
    if (const auto* text = std::get_if<content::Text>(&content))
        return text->text;
    if (const auto* input = std::get_if<content::UserInput>(&content))
        return input->text;
    if (const auto* result = std::get_if<content::ToolResultContent>(&content))
        return result->result.content;
    if (const auto* composite = std::get_if<content::Composite>(&content))
        return composite->text.value_or(QString());
    if (const auto* notice = std::get_if<content::Notice>(&content))
        return notice->text;
    // Content that holds only tool calls ends here; its calls are shown through ToolCallsRole
    // instead.
    return {};
}

QVariantList callList(const MessageContent& content)
{
    // Two kinds of content can carry calls, a bare list and a composite turn. Other kinds leave
    // this empty and give an empty list.
    QList<ToolCall> calls;
    if (const auto* list = std::get_if<content::ToolCalls>(&content))
        calls = list->calls;
    else if (const auto* composite = std::get_if<content::Composite>(&content))
        calls = composite->toolCalls;
    QVariantList out;
    for (const ToolCall& call : calls) {
        out << QVariantMap{{QStringLiteral("id"), call.id},
                           {QStringLiteral("name"), call.name},
                           {QStringLiteral("arguments"), QString::fromUtf8(call.arguments)}};
    }
    return out;
}

} // namespace

int TranscriptModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is itself a row, and the rows of a flat list have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_messages.size());
}

QVariant TranscriptModel::data(const QModelIndex& index, int role) const
{
    // This also rejects an index of another model or a row past the end, so at() below stays in
    // range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Message& message = m_messages.at(index.row());
    const auto* result = std::get_if<content::ToolResultContent>(&message.content);
    switch (role) {
    case MessageIdRole:
        return message.id.toString(QUuid::WithoutBraces);
    case RoleRole:
        return roleText(message.role);
    case KindRole:
        return kindText(message.content);
    case Qt::DisplayRole:
    case TextRole:
        return visibleText(message.content);
    case ReasoningRole:
        if (const auto* composite = std::get_if<content::Composite>(&message.content))
            return composite->reasoning.value_or(QString());
        return QString();
    case ImageCountRole:
        if (const auto* input = std::get_if<content::UserInput>(&message.content))
            return static_cast<int>(input->imageData.size());
        return 0;
    case ToolCallsRole:
        return callList(message.content);
    case CallIdRole:
        // The pointer is null unless the row is a tool result; other rows give an empty id here
        // and false for the error role.
        return result ? result->result.callID : QString();
    case IsErrorRole:
        return result && result->result.isError;
    default:
        return {};
    }
}

// This replaces the base class's names, so QML can use only these nine; Qt::DisplayRole still
// works by number.
QHash<int, QByteArray> TranscriptModel::roleNames() const
{
    return {{MessageIdRole, "messageId"},   {RoleRole, "role"},           {KindRole, "kind"},
            {TextRole, "text"},             {ReasoningRole, "reasoning"}, {ImageCountRole, "imageCount"},
            {ToolCallsRole, "toolCalls"},   {CallIdRole, "callId"},       {IsErrorRole, "isError"}};
}

void TranscriptModel::append(Message message)
{
    // The count before the insertion is the new row's index: with 3 messages stored, the new one
    // becomes row 3.
    const int row = rowCount();
    beginInsertRows({}, row, row);
    m_messages.append(std::move(message));
    endInsertRows();
    emit countChanged();
}

void TranscriptModel::reset(QList<Message> messages)
{
    // The sizes are compared before the old list is overwritten. Replacing 5 messages with 5
    // others resets the views but emits no countChanged().
    const bool countChanges = messages.size() != m_messages.size();
    beginResetModel();
    m_messages = std::move(messages);
    endResetModel();
    if (countChanges)
        emit countChanged();
}

} // namespace qm
