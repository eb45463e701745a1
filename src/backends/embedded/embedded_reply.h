#pragma once

#include "backends/embedded/leading_think_tag.h"
#include "backends/embedded/tool_handling.h"
#include "backends/postprocess/think_splitter.h"
#include "model/conversation.h"
#include "model/tool_types.h"
#include "runtime/chat/chat_types.h"

#include <QList>
#include <QString>

namespace qm {

// Turns the chat session's events of one on-device reply into stream chunks: a progress chunk
// per event, text and reasoning split apart as they come, and at the end the estimated usage,
// the reply's tool calls (native ones, repaired from calls written as text, or the text calls
// alone), then done. One per generation; not thread-safe.
class EmbeddedReply final {
public:
    explicit EmbeddedReply(bool startsInThink);

    // The chunks for one runtime event. A text piece holding "<|im_end|>", "<|endoftext|>" or
    // "<|im_start|>" (looked for in that order) ends the reply at that marker: hitStopMarker()
    // turns true and the rest of the piece is dropped.
    QList<StreamChunk> take(const chat::ChatEvent& event);
    bool hitStopMarker() const { return m_stopped; }

    // What is still held back, once the reply has ended.
    QList<StreamChunk> flush();

    // usage (prompt: the messages' estimated cost; completion: the events taken), each tool call
    // complete in one toolCallDelta, then done. A reply that opened a thought and never closed it,
    // with no visible text and no tool call, first gives that thought again as its text: it is
    // the only answer the model gave.
    QList<StreamChunk> finish(const QList<Message>& messages, const QList<AnyToolDefinition>& tools) const;

    // Everything written before a stop marker, reasoning included.
    const QString& rawOutput() const { return m_raw; }

private:
    QList<StreamChunk> takeText(const QString& text);
    QList<StreamChunk> noted(QList<StreamChunk> chunks);
    bool thoughtIsTheAnswer(bool madeCalls) const;

    ThinkSplitter m_splitter;
    LeadingThinkTag m_leadingTag;
    QString m_raw;
    QString m_reasoning;         // every reasoning chunk given out
    bool m_gaveText = false;     // a text chunk with more than white space was given out
    const bool m_startsInThink;
    QList<OnDeviceTools::NamedCall> m_nativeCalls;
    std::int64_t m_events = 0;
    bool m_stopped = false;
};

} // namespace qm
