#pragma once

#include "model/json_read.h"
#include "model/model_info.h"
#include "model/tool_types.h"

namespace qm {

// The JSON forms of the tool and model value types. No file or wire format uses them; they exist
// so the values can be written and read as JSON, in the conventions of message_json.h (bytes as
// standard base64, reading throws JsonDecodeError naming the coding path).

// The raw value as a JSON string; any other string fails to read.
Json toJson(RiskLevel level);
RiskLevel riskLevelFromJson(const Json& value, const QStringList& codingPath = {});
Json toJson(ModelCapability capability);
ModelCapability modelCapabilityFromJson(const Json& value, const QStringList& codingPath = {});

// {"raw": the schema's bytes}; the key is required.
Json toJson(const JSONSchema& schema);
JSONSchema jsonSchemaFromJson(const Json& value, const QStringList& codingPath = {});

// One key per field, named as the field; all twelve are required when reading.
Json toJson(const ModelInfo& info);
ModelInfo modelInfoFromJson(const Json& value, const QStringList& codingPath = {});

// Reads a JSON string that must be a raw value of an enumeration; `typeName` names it in errors.
template<class Enum>
Enum enumFromJson(const Json& value, const QStringList& codingPath, const char* typeName,
                  std::optional<Enum> (*fromText)(QStringView))
{
    const QString text = requireString(value, codingPath);
    if (const std::optional<Enum> parsed = fromText(text))
        return *parsed;
    throw JsonDecodeError(JsonDecodeError::Kind::dataCorrupted, codingPath,
                          QStringLiteral("Cannot initialize %1 from invalid String value %2")
                              .arg(QLatin1String(typeName), text));
}

} // namespace qm
