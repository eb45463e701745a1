#pragma once

#include "backends/serve_reply_parser.h"
#include "backends/sse_line_splitter.h"
#include "platform/channel.h"
#include "platform/network_thread.h"

#include <memory>

namespace qm {

// Reads one streamed chat reply on the network thread and feeds its chunks into the reply's
// channel: status 200 is required, lines are split as bytes, and the channel ends normally after
// "[DONE]" or at the end of the body, or with the error that ended the transfer.
class ServeStreamHandler final : public NetworkStreamHandler {
public:
    explicit ServeStreamHandler(std::shared_ptr<Channel<StreamChunk>> channel);

    bool onResponse(int status) override;
    bool onData(const QByteArray& bytes) override;
    void onEnd(const std::optional<NetworkFailure>& failure) override;

private:
    // Passes lines to the parser until it is done or stopped; false when reading should stop.
    template<class Feed>
    bool parseLines(Feed feed);

    std::shared_ptr<Channel<StreamChunk>> m_channel;
    SseLineSplitter m_splitter;
    ServeReplyParser m_parser;
};

} // namespace qm
