#pragma once

#include "backends/think_state.h"
#include "model/conversation.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qm {

// The fragments of one streamed tool call, joined in arrival order (UTF-8).
struct ToolCallAccumulator {
    std::int64_t index = 0;
    std::string id;
    std::string name;
    std::string argumentsJSON;
};

// Turns the lines of one server-sent-event reply into stream chunks: text and reasoning as they
// arrive, a progress chunk per tool-call fragment, usage, and at "[DONE]" the complete tool calls
// in ascending index followed by done. Lines other than "data: " ones and events that do not
// decode are skipped. One parser per reply; not thread-safe.
class ServeReplyParser final {
public:
    // Receives each chunk; returns false when nobody reads any more.
    using Emit = std::function<bool(StreamChunk)>;

    enum class Outcome {
        more,    // keep reading
        done,    // "[DONE]" was handled: the reply is complete, read nothing more
        stopped, // the chunk receiver returned false
    };

    explicit ServeReplyParser(Emit onChunk);

    // One line without its line ending.
    Outcome handleLine(std::string_view line);

private:
    Outcome handleDone();
    bool send(StreamChunk chunk) { return m_emit(std::move(chunk)); }

    Emit m_emit;
    ThinkState m_think;
    std::map<std::int64_t, ToolCallAccumulator> m_accumulators;
};

} // namespace qm
