/*
 * Walks the JSON objects that ToolCallObjects finds in the text, in its order, and turns each
 * readable tool call into a ToolCall.
 */
#include "backends/postprocess/text_tool_calls.h"
#include "backends/postprocess/json_objects.h"

#include <QSet>
#include <QUuid>

namespace qm {

QList<ToolCall> extractTextToolCalls(QStringView rawText)
{
    QList<ToolCall> calls;
    QSet<QString> names;
    ToolCallObjects objects(rawText);
    for (std::size_t i = 0; i < objects.spans().size(); ++i) {
        if (!objects.isToolCall(i))
            continue;
        auto call = objects.readCall(i);
        // A call that cannot be read leaves its name free, so a later readable one still counts.
        if (!call || names.contains(call->name))
            continue;
        names.insert(call->name);
        calls << ToolCall{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), call->name,
                          call->arguments};
    }
    return calls;
}

} // namespace qm
