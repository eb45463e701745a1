#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace qm {

using Json = nlohmann::ordered_json;

// A JSON value that does not have the expected form. `codingPath` names the keys (and array
// indices) from the document's root to the offending value.
class JsonDecodeError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    JsonDecodeError(Kind kind, QStringList codingPath, QString description);

    Kind kind() const { return m_kind; }
    const QStringList& codingPath() const { return m_codingPath; }
    const QString& description() const { return m_description; }

private:
    Kind m_kind;
    QStringList m_codingPath;
    QString m_description;
};

// Parses UTF-8 JSON text; throws JsonDecodeError (dataCorrupted) when it is not JSON.
Json parseJson(const QByteArray& bytes);
// Compact UTF-8 JSON text; never throws (invalid text is replaced).
QByteArray dumpJson(const Json& value);

QString jsonToQString(const Json& stringValue);
Json qStringToJson(const QString& text);

// Strict reading of one JSON object at a coding path. Every accessor throws JsonDecodeError:
// keyNotFound for a missing required key, valueNotFound for null where a value is required,
// typeMismatch for a value of the wrong JSON type.
class JsonObjectReader {
public:
    // Throws typeMismatch when `value` is not an object.
    JsonObjectReader(const Json& value, QStringList codingPath);

    bool contains(const char* key) const;
    // True when the key is missing or null.
    bool isAbsent(const char* key) const;

    QString string(const char* key) const;
    bool boolean(const char* key) const;
    double number(const char* key) const;
    std::int64_t integer(const char* key) const;
    // A required member of any type; the returned reference lives as long as the document.
    const Json& value(const char* key) const;
    // A required object or array.
    const Json& object(const char* key) const;
    const Json& array(const char* key) const;

    // Optional members: none when missing or null, otherwise they must have their type.
    std::optional<QString> optionalString(const char* key) const;
    std::optional<std::int64_t> optionalInteger(const char* key) const;
    const Json* optionalArray(const char* key) const;
    const Json* optionalObject(const char* key) const;

    // The coding path of a member (for nested readers).
    QStringList pathOf(const char* key) const;
    const QStringList& path() const { return m_path; }

private:
    const Json& m_value;
    QStringList m_path;
};

// Checks a value that must be a JSON string and returns it.
QString requireString(const Json& value, const QStringList& codingPath);
// Checks a value that must be a JSON string of strict, padded standard base64 and returns the
// bytes (dataCorrupted when it is not base64).
QByteArray requireBase64(const Json& value, const QStringList& codingPath);
// Checks a value that must be a JSON array and returns it.
const Json& requireArray(const Json& value, const QStringList& codingPath);

} // namespace qm
