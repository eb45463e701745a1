#include "backends/serve_stream.h"

#include "backends/serve_error.h"
#include "platform/logging.h"

#include <utility>

namespace qm {

namespace {

// An error page longer than this is not read to its end.
constexpr qint64 kMaxRejectedBodyBytes = 1 << 20;

} // namespace

ServeStreamHandler::ServeStreamHandler(std::shared_ptr<Channel<StreamChunk>> channel)
    : m_channel(std::move(channel))
    , m_parser([channel = m_channel.get()](StreamChunk chunk) { return channel->send(std::move(chunk)); })
{
}

bool ServeStreamHandler::onResponse(int status)
{
    if (status != 200)
        m_rejectedStatus = status; // its body is read only for the server's message
    return true;
}

void ServeStreamHandler::failRejected()
{
    if (std::exchange(m_reportedRejection, true))
        return;
    const QString message =
        serverMessageOfBody(std::string_view(m_rejectedBody.constData(), std::size_t(m_rejectedBody.size())));
    qCInfo(lcServerBackend) << "chat request answered with status" << *m_rejectedStatus << message;
    m_channel->fail(std::make_exception_ptr(ServeError::badStatus(*m_rejectedStatus, message)));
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
    else if (outcome == ServeReplyParser::Outcome::failed)
        m_channel->fail(std::make_exception_ptr(*m_parser.failure()));
    return outcome == ServeReplyParser::Outcome::more;
}

bool ServeStreamHandler::onData(const QByteArray& bytes)
{
    if (m_rejectedStatus) {
        // The rest of an error page is read and dropped rather than aborted: Qt may still be about
        // to fail the reply itself (an authentication failure, for one).
        m_rejectedBody += bytes.left(kServerMessageBodyBytes - m_rejectedBody.size());
        m_rejectedBytes += bytes.size();
        if (m_rejectedBody.size() >= kServerMessageBodyBytes)
            failRejected();
        return m_rejectedBytes <= kMaxRejectedBodyBytes;
    }
    const bool more = parseLines([&](auto&& onLine) {
        m_splitter.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), onLine);
    });
    if (more && m_splitter.overflowed()) {
        const QString what = QStringLiteral("a line of more than %1 MB without an end")
                                 .arg(m_splitter.maxLineBytes() >> 20);
        qCInfo(lcServerBackend) << "abandoning a reply:" << what;
        m_channel->fail(std::make_exception_ptr(ServeError::unreadable(what)));
        return false;
    }
    return more;
}

void ServeStreamHandler::onEnd(const std::optional<NetworkFailure>& failure)
{
    if (m_rejectedStatus) {
        failRejected(); // the status says more than a broken error page would
        return;
    }
    if (failure) {
        m_channel->fail(std::make_exception_ptr(ServerConnectionError(*failure)));
        return;
    }
    // Without "[DONE]" the reply ends normally with nothing more (no tool calls, no done), unless
    // the whole body was a plain error object.
    const bool endsMidLine = m_splitter.holdsPartialLine();
    if (!parseLines([&](auto&& onLine) { m_splitter.finish(onLine); }))
        return;
    // A body cut inside an event is a broken transfer, not a shorter reply, even when the network
    // layer took the cut for the end (it does so for some broken chunked bodies).
    if (endsMidLine && m_parser.sawEvent() && !m_parser.lastLineWasEvent()) {
        qCInfo(lcServerBackend) << "the reply ended in the middle of an event";
        m_channel->fail(std::make_exception_ptr(ServerConnectionError(NetworkFailure{
            NetworkFailure::Kind::transport, QStringLiteral("The connection to the model server ended in the middle of an event.")})));
        return;
    }
    if (m_parser.handleEnd() == ServeReplyParser::Outcome::failed)
        m_channel->fail(std::make_exception_ptr(*m_parser.failure()));
    else
        m_channel->finish();
}

} // namespace qm
