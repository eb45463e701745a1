#include "backends/serve_stream.h"

#include "backends/serve_error.h"
#include "platform/logging.h"

namespace qm {

ServeStreamHandler::ServeStreamHandler(std::shared_ptr<Channel<StreamChunk>> channel)
    : m_channel(std::move(channel))
    , m_parser([channel = m_channel.get()](StreamChunk chunk) { return channel->send(std::move(chunk)); })
{
}

bool ServeStreamHandler::onResponse(int status)
{
    if (status == 200)
        return true;
    qCInfo(lcServerBackend) << "chat request answered with status" << status;
    m_channel->fail(std::make_exception_ptr(ServeError::badStatus(status)));
    return false;
}

template<class Feed>
bool ServeStreamHandler::parseLines(Feed feed)
{
    auto outcome = ServeReplyParser::Outcome::more;
    feed([&](std::string_view line) {
        outcome = m_parser.handleLine(line);
        return outcome == ServeReplyParser::Outcome::more;
    });
    if (outcome == ServeReplyParser::Outcome::done)
        m_channel->finish();
    return outcome == ServeReplyParser::Outcome::more;
}

bool ServeStreamHandler::onData(const QByteArray& bytes)
{
    return parseLines([&](auto&& onLine) {
        m_splitter.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), onLine);
    });
}

void ServeStreamHandler::onEnd(const std::optional<NetworkFailure>& failure)
{
    if (failure) {
        m_channel->fail(std::make_exception_ptr(ServerConnectionError(*failure)));
        return;
    }
    // Without "[DONE]" the reply ends normally with nothing more: no tool calls, no done.
    if (parseLines([&](auto&& onLine) { m_splitter.finish(onLine); }))
        m_channel->finish();
}

} // namespace qm
