#pragma once

#include "model/tool_types.h"

#include <QHash>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

namespace qm::OnDeviceTools {

// One tool call of an on-device reply: the name as the model wrote it and its argument text.
struct NamedCall {
    QString name;
    QString arguments;
    bool operator==(const NamedCall&) const = default;
};

// The runtime's description of one tool: {"type": "function", "function": {name, description,
// parameters}}; parameters is the schema object (empty when the schema is not a JSON object).
nlohmann::ordered_json toolSpec(const AnyToolDefinition& tool);

// One line of the "# Tools" prompt: the tool as a JSON object, the schema inserted unchanged.
QString toolPromptLine(const AnyToolDefinition& tool);

// The "# Tools" prompt for models that get their tools in the instructions; empty for no tools.
QString textToolPrompt(const QList<AnyToolDefinition>& tools);

// The key by which tool names are compared: lower-cased, "_" and "-" removed.
QString canonicalToolName(const QString& name);

// Either several reading calls from the start of the reply, or exactly one call of any kind.
// `risks` maps canonical tool names to their risk.
QList<NamedCall> limitToolBatch(const QList<NamedCall>& calls, const QHash<QString, RiskLevel>& risks);

// The JSON text of a native call's arguments: a non-blank string as it is, an object or array
// written out, anything else "{}".
QString argumentsJSONText(const nlohmann::ordered_json& value);

} // namespace qm::OnDeviceTools
