#pragma once

#include "model/conversation.h"
#include "model/json_read.h"

namespace qm {

// The JSON form of the conversation types. No file or wire format uses it; it exists so the
// types can be written and read as JSON. Texts of the scalars: a UUID without braces, a time as
// ISO 8601 in UTC with milliseconds, bytes as standard base64.
//
// Reading throws JsonDecodeError. `codingPath` is where the value sits in the whole document.

Json toJson(Role role);
Role roleFromJson(const Json& value, const QStringList& codingPath = {});

// {"id", "name", "arguments"}; all keys required when reading.
Json toJson(const ToolCall& call);
ToolCall toolCallFromJson(const Json& value, const QStringList& codingPath = {});

// {"callID", "isError", "content"}; all keys required when reading.
Json toJson(const ToolResult& result);
ToolResult toolResultFromJson(const Json& value, const QStringList& codingPath = {});

// An object with exactly one key, the case's name, whose value holds the payload: an unlabelled
// payload under "_0", labelled fields under their labels. When reading, keys that name no case
// are ignored; anything but exactly one case key fails with "Invalid number of keys found,
// expected one.".
Json toJson(const MessageContent& content);
MessageContent messageContentFromJson(const Json& value, const QStringList& codingPath = {});

// {"id", "role", "content", "timestamp", "tokenEstimate"}; "tokenEstimate" is left out when
// empty and may be missing or null when reading.
Json toJson(const Message& message);
Message messageFromJson(const Json& value, const QStringList& codingPath = {});

} // namespace qm
