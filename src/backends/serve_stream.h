#pragma once

#include "backends/serve_reply_parser.h"
#include "backends/sse_line_splitter.h"
#include "platform/channel.h"
#include "platform/network_thread.h"

#include <memory>
#include <optional>

namespace qm {

// Reads one streamed chat reply on the network thread and feeds its chunks into the reply's
// channel: status 200 is required, lines are split as bytes, and the channel ends normally after
// "[DONE]" or at the end of the body, or with the error that ended the transfer. Another status
// fails the channel with the server's message, read from the start of the rejected body.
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

    // Fails the channel with the rejected status and what the server said.
    void failRejected();

    std::shared_ptr<Channel<StreamChunk>> m_channel;
    SseLineSplitter m_splitter;
    ServeReplyParser m_parser;
    std::optional<int> m_rejectedStatus; // a status other than 200
    QByteArray m_rejectedBody;           // its first bytes
    qint64 m_rejectedBytes = 0;          // all of its bytes seen so far
    bool m_reportedRejection = false;

};

} // namespace qm
