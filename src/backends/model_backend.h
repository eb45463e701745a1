#pragma once

#include "model/conversation.h"
#include "model/model_info.h"
#include "model/tool_types.h"
#include "platform/channel.h"

#include <QFuture>
#include <QList>
#include <QString>

#include <cstddef>

namespace qm {

// The most tool calls one reply may ask for: a reply with more (a broken or hostile server, a
// model caught in a loop) fails instead of growing without bound.
inline constexpr std::size_t kMaxToolCallsPerReply = 128;
// The most bytes the tool calls of one reply may carry together (ids, names and arguments): twice
// the longest line a server reply may hold, far past what any model writes in one reply.
inline constexpr std::size_t kMaxToolCallBytesPerReply = std::size_t(64) << 20;
// The most bytes of text and reasoning one reply may carry together: a server that streams
// without end (a model caught in a loop, a hostile server) fails the reply before memory runs out.
inline constexpr std::size_t kMaxTextBytesPerReply = std::size_t(64) << 20;

// The stream of one model reply, read by the agent loop. Destroying or closing it stops the producer.
using ChunkStream = ChannelReader<StreamChunk>;

// The one interface through which the loop, the session and the application reach a model.
// Implementations are safe to use from the GUI thread (properties, listing, availability) and from
// a loop's worker thread (streams) at once; the properties never change after creation.
class ModelBackend {
public:
    virtual ~ModelBackend() = default;

    virtual QString id() const = 0;
    virtual QString displayName() const = 0;
    // Whether tool calls arrive as toolCallDelta chunks; every implementation answers true.
    virtual bool supportsNativeToolCalling() const = 0;

    // The models this backend can run. The future fails (holds an exception) on error.
    virtual QFuture<QList<ModelInfo>> listModels() = 0;

    // Starts one reply and returns its stream at once: text and reasoning pieces as they arrive,
    // usage, then the complete tool calls as toolCallDelta chunks in ascending index, then done.
    // A failure ends the stream with the error (already delivered chunks stay delivered).
    virtual ChunkStream stream(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                               const GenerationConfig& config) = 0;

    // Whether the backend can serve requests now; never fails.
    virtual QFuture<bool> isAvailable() = 0;
};

} // namespace qm
