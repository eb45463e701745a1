#pragma once

#include "runtime/chat/model_sources.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qm::chat {

// One message of the conversation a session opens with.
struct ChatMessage {
    enum class Role { system, user, assistant, tool };
    Role role = Role::user;
    std::string content;
};

// What a session is told before the conversation. `text` holds what the user's side wrote (the
// project path, its rules), so every token spelling in it stays plain text; `toolPrompt` is our
// own description of the tools for a model that gets them as text, whose call markup
// ("<tool_call>") stays the model's tokens. A blank line joins the two.
struct ChatInstructions {
    std::string text;
    std::string toolPrompt;

    ChatInstructions(std::string text = {}, std::string toolPrompt = {})
        : text(std::move(text))
        , toolPrompt(std::move(toolPrompt))
    {
    }
    ChatInstructions(const char* text)
        : text(text)
    {
    }

    // The whole text the model reads.
    std::string joined() const { return text.empty() || toolPrompt.empty() ? text + toolPrompt : text + "\n\n" + toolPrompt; }

    bool operator==(const ChatInstructions&) const = default;
};

// One image of a user turn: 8-bit RGB, rows top to bottom, no padding between rows.
struct ChatImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // width * height * 3 bytes
};

// Picks the next token from the logits in place of the sampler (used by tests to script a reply
// while the real forward pass runs).
using TokenPicker = std::function<TokenId(std::span<const float> logits)>;

struct ChatSettings {
    float temperature = 0.6f;          // <= 0: greedy
    float topP = 0.95f;
    std::optional<std::uint64_t> seed; // fixed seed for reproducible replies; empty: random
    int contextLength = 0;             // tokens of prompt plus reply; 0 (or more): the model's own
    int prefillStep = 512;             // prompt tokens per forward pass
    TokenPicker tokenPicker;           // replaces sampling when set
};

// A piece of the reply's visible text (never a split UTF-8 character).
struct ChatText {
    std::string text;
};

// A tool call the model wrote in its native form; `arguments` is the JSON object text as written.
struct ChatToolCall {
    std::string name;
    std::string arguments;
};

enum class FinishReason {
    endOfSequence, // the model produced one of the folder's end tokens
    contextLength, // prompt and reply filled the context
    cancelled,     // the cancel flag was set
    abandoned,     // the event handler asked to stop
};

// The last event of a reply.
struct ChatCompletion {
    int promptTokens = 0;     // tokens of the whole rendered prompt
    int cachedPromptTokens = 0; // of those, read from the cache rather than fed to the model
    int completionTokens = 0; // tokens generated (end token not counted)
    int contextLength = 0;    // tokens of prompt plus reply the session allows
    FinishReason reason = FinishReason::endOfSequence;
};

using ChatEvent = std::variant<ChatText, ChatToolCall, ChatCompletion>;

// Receives each event of a reply on the generating thread; returning false abandons the reply.
using ChatEventHandler = std::function<bool(const ChatEvent&)>;

} // namespace qm::chat
