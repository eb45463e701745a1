#pragma once

#include "model/conversation.h"
#include "model/stored_message.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace qm {

// One stored conversation: its project folder, title and model. Messages are kept by the store
// and read with SessionStore::messages().
struct QMSession {
    QUuid id = QUuid::createUuid();
    QString projectPath;
    QString title;
    QDateTime createdAt = QDateTime::currentDateTime();
    QDateTime updatedAt = QDateTime::currentDateTime();
    QString modelID;
    QString backendID;
    bool isArchived = false;

    // A new session, not yet in any store: a fresh id, the default title, created and updated now.
    static QMSession make(const QString& projectPath, const QString& modelID, const QString& backendID);
};

// One stored conversation entry. `contentJSON` holds the encoded StoredMessageContent.
struct QMMessage {
    QUuid id = QUuid::createUuid();
    QString role = QStringLiteral("user"); // stored unchanged, not validated
    QByteArray contentJSON;
    QDateTime timestamp = QDateTime::currentDateTime();
    std::optional<std::int64_t> tokenEstimate;

    // A new record with a fresh id; the content is encoded (empty bytes if encoding fails).
    static QMMessage make(const QString& role, const StoredMessageContent& content, const QDateTime& timestamp,
                          std::optional<std::int64_t> tokenEstimate);

    // The record back as a conversation entry with a new random id, or none when the role is not
    // one of the four role texts or the content does not decode.
    std::optional<Message> toMessage() const;
};

// The record shape of one tool execution. The schema carries its table; nothing creates one.
struct QMToolExecution {
    QUuid id = QUuid::createUuid();
    QString callID;
    QString toolName;
    QString argumentsJSON;
    QString riskLevelRaw = QStringLiteral("read");
    QString approvalState = QStringLiteral("pending");
    std::optional<QString> resultContent;
    bool isError = false;
    QDateTime startedAt = QDateTime::currentDateTime();
    std::optional<QDateTime> completedAt;
    std::optional<QString> diffPath;
    std::optional<QString> diffBefore;
    std::optional<QString> diffAfter;
};

// "Session · " followed by the time in the user's locale, medium date style and short time style.
QString defaultSessionTitle(const QDateTime& at = QDateTime::currentDateTime());

} // namespace qm
