#pragma once

#include "model/conversation.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace qm {

// One tool call as the store keeps it; `argumentsJSON` is the arguments object as text.
struct StoredToolCall {
    QString callID;
    QString name;
    QString argumentsJSON;

    bool operator==(const StoredToolCall&) const = default;
};

// One tool result as the store keeps it.
struct StoredToolResult {
    QString callID;
    bool isError = false;
    QString content;

    bool operator==(const StoredToolResult&) const = default;
};

// The content of one stored conversation entry: the JSON kept in a stored message record. It has
// no case tag; the reader rebuilds the case from which fields are present.
struct StoredMessageContent {
    std::optional<QString> text;
    std::optional<QString> reasoning;
    std::optional<QList<StoredToolCall>> toolCalls;
    std::optional<StoredToolResult> toolResult;
    std::optional<QList<QByteArray>> imageData;

    bool operator==(const StoredMessageContent&) const = default;

    // The stored form of a message's content (role, time and estimate travel elsewhere). Never
    // fails: tool-call arguments that are not valid UTF-8 are stored as "{}".
    static StoredMessageContent fromMessage(const Message& message);

    // Compact UTF-8 JSON; absent fields are left out, never written as null; images as base64.
    QByteArray encode() const;

    // Strict reading: none for anything that is not a JSON object of this form. Keys may come in
    // any order and unknown keys are ignored; a missing or null top-level key is an absent field;
    // a wrong type anywhere, a missing key inside a tool call or result, or an image that is not
    // padded standard base64 makes the whole content unreadable.
    static std::optional<StoredMessageContent> decode(const QByteArray& json);

    // The conversation content these fields stand for, by the first rule that applies:
    // tool result; calls with text or reasoning (composite); calls alone; images (user input);
    // reasoning (composite without calls); otherwise text ("" when absent).
    MessageContent toMessageContent() const;
};

} // namespace qm
