#pragma once

#include "model/conversation.h"
#include "model/model_info.h"
#include "model/tool_types.h"
#include "runtime/chat/chat_types.h"

#include <QList>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

// What one on-device generation sends to the chat session, worked out from the loop's messages.
struct EmbeddedTurn {
    std::optional<chat::ChatInstructions> instructions; // the first system text; the "# Tools" prompt for vision models
    std::vector<chat::ChatMessage> history;   // every non-system message but the last
    std::string userText;                     // the last non-system message, sent as the user turn
    QList<QByteArray> images;                 // the stored images of that message (user input only)
    nlohmann::ordered_json runtimeTools;      // tool descriptions for the runtime, or null
    bool startsInThink = false;               // a reasoning model begins inside its think block
};

// The turn for `messages`; none when no message other than system ones remains. `capabilities`
// are those of the model's catalog entry (empty for a model not in the catalog): `vision` gets
// its tools as text in the instructions and none through the runtime, `reasoning` starts in think.
std::optional<EmbeddedTurn> planEmbeddedTurn(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                                             const QList<ModelCapability>& capabilities);

} // namespace qm
