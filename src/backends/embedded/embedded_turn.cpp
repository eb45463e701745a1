/*
 * Sorts the conversation into instructions, history and the final user turn, then hands the tools
 * over in one of two exclusive ways, depending on the vision capability. The messages are only
 * pointed at while sorting; the resulting turn holds its own strings.
 */
#include "backends/embedded/embedded_turn.h"

#include "backends/embedded/tool_handling.h"

namespace qm {

namespace {

chat::ChatMessage::Role chatRole(Role role)
{
    switch (role) {
    case Role::system: return chat::ChatMessage::Role::system;
    case Role::user: return chat::ChatMessage::Role::user;
    case Role::assistant: return chat::ChatMessage::Role::assistant;
    case Role::tool: return chat::ChatMessage::Role::tool;
    }
    // Reached only by a value outside the four roles, which then counts as user.
    return chat::ChatMessage::Role::user;
}

} // namespace

std::optional<EmbeddedTurn> planEmbeddedTurn(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                                             const QList<ModelCapability>& capabilities)
{
    std::optional<QString> systemText;
    QList<const Message*> rest;
    for (const Message& message : messages) {
        // Only the first system message is used; later ones are dropped, even if the first is
        // empty.
        if (message.role != Role::system)
            rest.append(&message);
        else if (!systemText)
            systemText = message.promptText();
    }
    if (rest.isEmpty())
        return std::nullopt;

    const bool vision = capabilities.contains(ModelCapability::vision);
    EmbeddedTurn turn;
    turn.startsInThink = capabilities.contains(ModelCapability::reasoning);
    // Stops one short of the end: with user, assistant, user, the first two become history and the
    // third becomes userText. A single message leaves the history empty.
    for (qsizetype i = 0; i + 1 < rest.size(); ++i)
        turn.history.push_back({chatRole(rest[i]->role), rest[i]->promptText().toStdString()});
    // The last message may have another role, such as a tool result; its text is still sent as the
    // user turn.
    turn.userText = rest.last()->promptText().toStdString();
    if (const auto* input = std::get_if<content::UserInput>(&rest.last()->content))
        turn.images = input->imageData;

    // The system text holds the project path: the session keeps every token spelling in it as
    // text, and only the tool prompt's call markup as the model's tokens.
    chat::ChatInstructions instructions;
    if (systemText)
        instructions.text = systemText->toStdString();
    if (vision && !tools.isEmpty())
        instructions.toolPrompt = OnDeviceTools::textToolPrompt(tools).toStdString();
    // With both parts empty, the instructions stay unset.
    if (!instructions.text.empty() || !instructions.toolPrompt.empty())
        turn.instructions = std::move(instructions);

    // Without tools, runtimeTools stays null rather than becoming an empty array.
    if (!vision && !tools.isEmpty()) {
        turn.runtimeTools = nlohmann::ordered_json::array();
        for (const AnyToolDefinition& tool : tools)
            turn.runtimeTools.push_back(OnDeviceTools::toolSpec(tool));
    }
    return turn;
}

} // namespace qm
