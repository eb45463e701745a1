#pragma once

#include "model/conversation.h"

#include <QAbstractListModel>
#include <QList>

namespace qm {

// The transcript of a session as a list model: one row per message, in order. Rows are only
// ever appended (or the whole list replaced when a conversation is resumed).
//
// Threading: GUI thread only.
class TranscriptModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Roles {
        MessageIdRole = Qt::UserRole + 1, // the message's id as text
        RoleRole,                         // "system", "user", "assistant" or "tool"
        KindRole,                         // "text", "userInput", "toolCalls", "toolResult", "composite", "notice"
        TextRole,                         // the visible text ("" when the content has none)
        ReasoningRole,                    // reasoning of an assistant turn ("" when none)
        ImageCountRole,                   // images attached to a user message
        ToolCallsRole,                    // list of {id, name, arguments} maps
        CallIdRole,                       // id of the call a tool result answers
        IsErrorRole,                      // whether a tool result is an error
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<Message>& messages() const { return m_messages; }
    // Appends one row.
    void append(Message message);
    // Replaces every row.
    void reset(QList<Message> messages);

signals:
    void countChanged();

private:
    QList<Message> m_messages;
};

} // namespace qm
