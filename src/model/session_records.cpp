/*
 * Builds the session and message records that a store keeps, and turns a message record back into
 * a conversation entry. Content passes through StoredMessageContent both ways: make() encodes it
 * to bytes and toMessage() decodes them, giving none when the role or the bytes cannot be read.
 * New sessions take their title from the locale's form of the current time.
 */
#include "model/session_records.h"

#include <QLocale>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace qm {

QMSession QMSession::make(const QString& projectPath, const QString& modelID, const QString& backendID)
{
    QMSession session;
    session.id = QUuid::createUuid();
    session.projectPath = projectPath;
    session.title = defaultSessionTitle();
    session.createdAt = QDateTime::currentDateTime();
    session.updatedAt = QDateTime::currentDateTime();
    session.modelID = modelID;
    session.backendID = backendID;
    return session;
}

QMMessage QMMessage::make(const QString& role, const StoredMessageContent& content, const QDateTime& timestamp,
                          std::optional<std::int64_t> tokenEstimate)
{
    QMMessage message;
    message.id = QUuid::createUuid();
    message.role = role;
    try {
        message.contentJSON = content.encode();
    } catch (...) {
        message.contentJSON.clear(); // reads back as nothing
    }
    message.timestamp = timestamp;
    message.tokenEstimate = tokenEstimate;
    return message;
}

std::optional<Message> QMMessage::toMessage() const
{
    const auto parsedRole = roleFromText(role);
    if (!parsedRole)
        return std::nullopt;
    const auto stored = StoredMessageContent::decode(contentJSON);
    if (!stored)
        return std::nullopt;
    // The entry gets an id of its own, so it cannot be matched to the record by id, and two calls
    // give two ids.
    return Message{QUuid::createUuid(), *parsedRole, stored->toMessageContent(), timestamp, tokenEstimate};
}

QString defaultSessionTitle(const QDateTime& at)
{
    const QString prefix = QStringLiteral("Session · ");
    const icu::Locale locale(QLocale::system().name().toUtf8().constData());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (!format) // no locale data: fall back to Qt's short form
        return prefix + QLocale::system().toString(at, QLocale::ShortFormat);
    icu::UnicodeString text;
    // UDate counts milliseconds since the epoch too, so no scaling is needed.
    format->format(static_cast<UDate>(at.toMSecsSinceEpoch()), text);
    // Both string types hold UTF-16; the length is passed because getBuffer() does not promise a
    // terminator.
    return prefix + QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

} // namespace qm
