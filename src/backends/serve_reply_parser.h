#pragma once

#include "backends/serve_error.h"
#include "backends/think_state.h"
#include "model/conversation.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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
// in ascending index followed by done. A failure the server reports (an "error:" line, or an
// event with a top-level "error") ends the reply as failed, and so does a body that holds no event
// but a plain JSON error object. Other lines and events that do not decode are skipped. One parser
// per reply; not thread-safe.
class ServeReplyParser final {
public:
    // Receives each chunk; returns false when nobody reads any more.
    using Emit = std::function<bool(StreamChunk)>;

    enum class Outcome {
        more,    // keep reading
        done,    // "[DONE]" was handled: the reply is complete, read nothing more
        stopped, // the chunk receiver returned false
        failed,  // the server reported a failure: see failure(); read nothing more
    };

    explicit ServeReplyParser(Emit onChunk);

    // One line without its line ending.
    Outcome handleLine(std::string_view line);
    // The body ended without "[DONE]": failed when it held no event but a JSON error object, other
    // text than event-stream lines (a web page, a whole JSON answer), or only "data:" lines
    // without the space; otherwise done.
    Outcome handleEnd();

    // Whether any "data: " line arrived, and whether the last line handled was an event that
    // decoded (not a skipped or other line).
    bool sawEvent() const { return m_sawEvent; }
    bool lastLineWasEvent() const { return m_lastLineWasEvent; }

    // The failure the server reported, once handleLine() returned failed.
    const std::optional<ServeError>& failure() const { return m_failure; }

private:
    Outcome handleDone();
    Outcome handleEvent(std::string_view payload);
    Outcome fail(QString serverMessage);
    Outcome failUnreadable(const QString& what);
    // Drops the accumulated calls: the reply asks for more than one reply may carry.
    Outcome failToolCallFlood(const QString& what);
    bool send(StreamChunk chunk) { return m_emit(std::move(chunk)); }

    Emit m_emit;
    ThinkState m_think;
    std::map<std::int64_t, ToolCallAccumulator> m_accumulators;
    std::size_t m_toolCallBytes = 0; // what the accumulators hold together
    std::size_t m_textBytes = 0;     // text and reasoning received so far
    std::optional<ServeError> m_failure;
    bool m_sawEvent = false;   // a "data: " line arrived
    bool m_lastLineWasEvent = false;
    bool m_sawOtherText = false; // a line that is no part of an event stream arrived
    bool m_sawDataWithoutSpace = false; // a "data:" line without the space arrived
    std::string m_otherLines;  // the start of the other lines while no event arrived
};

} // namespace qm
