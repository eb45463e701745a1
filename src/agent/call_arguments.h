#pragma once

#include "model/conversation.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <optional>

namespace qm {

// A call's arguments as a JSON object; an empty object when they do not parse or are not one.
nlohmann::ordered_json argumentsObject(const QByteArray& arguments);
// A text member of an arguments object, if it is one.
std::optional<QString> textMember(const nlohmann::ordered_json& object, const char* key);
// The call's "path" argument as the model wrote it, when it is a text.
std::optional<QString> callPath(const ToolCall& call);

// Whether a (lower-cased) tool name is one of the file-changing tools: write_file, edit_file,
// apply_patch.
bool isWriteTool(const QString& lowerCaseName);

// Where a path written by the model lies: an absolute path as it is, any other path under the
// project folder ("/" when none is open), as the tools resolve paths.
QString locateFile(const QString& path, const QString& projectPath);

} // namespace qm
