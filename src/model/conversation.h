#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <variant>

namespace qm {

// Who speaks. The raw values are the case names; they are also the store's and the wire's role texts.
enum class Role { system, user, assistant, tool };

QString roleText(Role role);
// Exact, case-sensitive match of a raw value; anything else gives none.
std::optional<Role> roleFromText(QStringView text);

// One tool call requested by a model. `arguments` are the raw bytes of its JSON object, never
// re-serialised.
struct ToolCall {
    QString id;
    QString name;
    QByteArray arguments;

    bool operator==(const ToolCall&) const = default;
};

// The answer to one tool call. Tools leave `callID` empty; the loop fills it in.
struct ToolResult {
    QString callID;
    bool isError = false;
    QString content;

    bool operator==(const ToolResult&) const = default;
};

// One streamed fragment of a tool call; fragments with the same index form one call.
struct PartialToolCall {
    std::int64_t index = 0;
    std::optional<QString> id;
    std::optional<QString> name;
    std::optional<QString> argumentsDelta;

    bool operator==(const PartialToolCall&) const = default;
};

// The cases of MessageContent, one struct each.
namespace content {
struct Text {
    QString text;
    bool operator==(const Text&) const = default;
};
struct UserInput {
    QString text;
    QList<QByteArray> imageData; // PNG data of each attached image
    bool operator==(const UserInput&) const = default;
};
struct ToolCalls {
    QList<ToolCall> calls;
    bool operator==(const ToolCalls&) const = default;
};
struct ToolResultContent {
    ToolResult result;
    bool operator==(const ToolResultContent&) const = default;
};
// One finished assistant turn.
struct Composite {
    std::optional<QString> text;
    std::optional<QString> reasoning;
    QList<ToolCall> toolCalls;
    bool operator==(const Composite&) const = default;
};
// A transcript marker (for example a switch of model); never sent to a model.
struct Notice {
    QString text;
    bool operator==(const Notice&) const = default;
};
} // namespace content

using MessageContent = std::variant<content::Text, content::UserInput, content::ToolCalls,
                                    content::ToolResultContent, content::Composite, content::Notice>;

// One conversation entry. No equality: entries are told apart by `id`.
struct Message {
    QUuid id;
    Role role = Role::user;
    MessageContent content;
    QDateTime timestamp;
    std::optional<std::int64_t> tokenEstimate;

    // A new entry: a fresh random id, the current time, no token estimate.
    static Message make(Role role, MessageContent content);

    // The one text by which a model sees this entry (images and reasoning are never part of it).
    QString promptText() const;
    // Estimated tokens: grapheme clusters of promptText() / 4, plus a cost per attached image.
    std::int64_t messageTokenCost() const;
};

// The call lines of a list of tool calls as a model sees them, one "<tool_call>…</tool_call>" per call.
QString toolCallLines(const QList<ToolCall>& calls);
// Token cost of one attached image, from its PNG header alone (never decoded).
std::int64_t imageTokenCost(const QByteArray& data);
// User-perceived characters (extended grapheme clusters) of a text.
std::int64_t graphemeCount(const QString& text);

// The unit every model backend streams.
namespace chunk {
struct Text {
    QString text;
    bool operator==(const Text&) const = default;
};
struct Reasoning {
    QString text;
    bool operator==(const Reasoning&) const = default;
};
struct ToolCallDelta {
    PartialToolCall delta;
    bool operator==(const ToolCallDelta&) const = default;
};
struct Usage {
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    bool operator==(const Usage&) const = default;
};
struct Progress {
    bool operator==(const Progress&) const = default;
};
struct Done {
    bool operator==(const Done&) const = default;
};
} // namespace chunk

using StreamChunk = std::variant<chunk::Text, chunk::Reasoning, chunk::ToolCallDelta, chunk::Usage,
                                 chunk::Progress, chunk::Done>;

// The agent's state as the session shows it.
struct AgentStatus {
    enum class Kind { idle, streaming, awaitingApproval, error };
    Kind kind = Kind::idle;
    QString errorMessage; // only for `error`

    static AgentStatus idle() { return {Kind::idle, {}}; }
    static AgentStatus streaming() { return {Kind::streaming, {}}; }
    static AgentStatus awaitingApproval() { return {Kind::awaitingApproval, {}}; }
    static AgentStatus error(const QString& message) { return {Kind::error, message}; }

    bool operator==(const AgentStatus& other) const
    {
        return kind == other.kind && (kind != Kind::error || errorMessage == other.errorMessage);
    }
};

// The parameters of one model call.
struct GenerationConfig {
    QString model;
    double temperature = 0.6;
    double topP = 0.95;
    std::optional<std::int64_t> maxTokens;
    QList<QString> stop;

    bool operator==(const GenerationConfig&) const = default;
};

// The user's answer to one approval request.
struct ApprovalDecision {
    bool approved = false;
    std::optional<QString> note; // only for a denial

    static ApprovalDecision approve() { return {true, std::nullopt}; }
    static ApprovalDecision deny(std::optional<QString> note = std::nullopt) { return {false, std::move(note)}; }

    bool operator==(const ApprovalDecision&) const = default;
};

} // namespace qm
