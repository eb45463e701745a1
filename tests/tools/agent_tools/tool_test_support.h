#pragma once

#include "model/tool_types.h"
#include "platform/cancellation.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

namespace qmtest {

// Calls a tool as the loop does, with JSON arguments and a project folder (no services).
inline qm::ToolResult callTool(const qm::AnyToolDefinition& tool, const nlohmann::ordered_json& arguments,
                               const QString& projectRoot, qm::ToolContext context = {})
{
    context.projectRoot = projectRoot;
    const std::string raw = arguments.dump();
    return tool.invoke(QByteArray(raw.data(), qsizetype(raw.size())), context, qm::CancellationToken());
}

// The same with raw argument bytes.
inline qm::ToolResult callToolRaw(const qm::AnyToolDefinition& tool, const QByteArray& arguments,
                                  const QString& projectRoot)
{
    return tool.invoke(arguments, qm::ToolContext{projectRoot, nullptr, nullptr}, qm::CancellationToken());
}

inline std::string str(const QString& text)
{
    return text.toStdString();
}

} // namespace qmtest
