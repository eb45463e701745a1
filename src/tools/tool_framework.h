#pragma once

#include "model/tool_types.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <optional>

namespace qm {

// The one path rule of every tool: a text starting with "/" is an absolute path, used unchanged;
// any other text (".", "..", "src/a.js", "") is appended as a component to projectRoot. Nothing
// is normalised, so either form may name a place outside the project.
QString resolveToolPath(const QString& path, const QString& projectRoot);

// A tool call's argument object, decoded strictly. Every accessor throws ToolError naming the
// tool and the key when the value has the wrong JSON type; JSON null counts as absent and keys
// nobody asks for are ignored.
class ToolArguments final {
public:
    // Throws ToolError when the bytes are not one JSON object.
    static ToolArguments parse(const QByteArray& bytes, const QString& toolName);

    QString requiredString(const char* key) const;
    std::optional<QString> optionalString(const char* key) const;
    // Texts handed to the system (a path, a command line, a file pattern): a NUL character, at
    // which the system would silently cut the text short, is refused.
    QString requiredSystemText(const char* key) const;
    std::optional<QString> optionalSystemText(const char* key) const;
    std::optional<bool> optionalBool(const char* key) const;
    // Integral JSON numbers in the signed 64-bit range (3.0 counts as 3; 3.5 does not).
    std::optional<qint64> optionalInteger(const char* key) const;

private:
    ToolArguments(nlohmann::json object, QString toolName);
    const nlohmann::json* value(const char* key) const; // nullptr when absent or null
    QString required(std::optional<QString> text, const char* key) const; // throws when absent
    [[noreturn]] void fail(const QString& what) const;

    nlohmann::json m_object;
    QString m_toolName;
};

// One property of a tool's input schema.
struct SchemaProperty {
    const char* name;
    const char* type; // "string", "boolean" or "integer"
    const char* description = nullptr;
    bool required = false;
};

// The compact schema {"type":"object","properties":{...},"required":[...]}, keys in the order given.
JSONSchema makeSchema(std::initializer_list<SchemaProperty> properties);

// Results for the model; the loop fills in the call id.
ToolResult successResult(const QString& content);
ToolResult errorResult(const QString& content);

// An error result when `resolvedPath` lies in the project folder (or is it) and that folder is no
// longer there as a folder: moved, deleted or replaced by a file. Tools ask before they touch
// anything, so a vanished project never gets a stray new folder, or "No matches", instead of an
// error.
std::optional<ToolResult> refuseIfProjectFolderGone(const QString& resolvedPath, const QString& projectRoot);

} // namespace qm
