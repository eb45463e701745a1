#include "backends/serve_reply_parser.h"

#include "backends/model_backend.h"
#include "backends/wire_format.h"
#include "platform/logging.h"

namespace qm {

namespace {

constexpr std::string_view kDataPrefix = "data: ";
// The field some servers (llama.cpp's among them) send a failure in, before "data: [DONE]".
constexpr std::string_view kErrorField = "error:";
constexpr std::string_view kDoneMarker = "[DONE]";

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Appends `piece`, taking its buffer when `text` is still empty (a call's arguments often arrive
// in one large piece).
void appendMoving(std::string& text, std::string& piece)
{
    if (text.empty())
        text = std::move(piece);
    else
        text += piece;
}

// A line of the event-stream format other than a data line: blank, a comment, or a field.
bool isEventStreamLine(std::string_view line)
{
    return line.empty() || line.starts_with(':') || line.starts_with("event:") || line.starts_with("id:")
        || line.starts_with("retry:") || line.starts_with("data:");
}

} // namespace

ServeReplyParser::ServeReplyParser(Emit onChunk)
    : m_emit(std::move(onChunk))
{
}

ServeReplyParser::Outcome ServeReplyParser::handleLine(std::string_view line)
{
    m_lastLineWasEvent = false;
    if (line.starts_with(kErrorField)) {
        std::string_view payload = line.substr(kErrorField.size());
        if (payload.starts_with(' '))
            payload.remove_prefix(1);
        return fail(serverMessageOfBody(payload));
    }
    if (!line.starts_with(kDataPrefix)) {
        if (!m_sawEvent && m_otherLines.size() < std::size_t(kServerMessageBodyBytes))
            m_otherLines.append(line.substr(0, std::size_t(kServerMessageBodyBytes))).push_back('\n');
        m_sawOtherText = m_sawOtherText || !isEventStreamLine(line);
        m_sawDataWithoutSpace = m_sawDataWithoutSpace || line.starts_with("data:");
        return Outcome::more;
    }
    m_sawEvent = true;
    const std::string_view payload = line.substr(kDataPrefix.size());
    if (payload == kDoneMarker)
        return handleDone();
    return handleEvent(payload);
}

ServeReplyParser::Outcome ServeReplyParser::handleEnd()
{
    if (!m_sawEvent) {
        if (const std::optional<QString> message = serverMessageOfJsonError(m_otherLines))
            return fail(*message);
        // Events that all lack the space after "data:" are not read; an empty reply would hide that.
        if (m_sawDataWithoutSpace)
            return failUnreadable(QStringLiteral("its events begin with \"data:\" without a space"));
        // A web page or plain text (the wrong server on that port, a proxy's page), or a whole JSON
        // answer from a server that does not stream, is no reply.
        if (m_sawOtherText) {
            return failUnreadable(
                QStringLiteral("it is not an event stream (%1)").arg(serverMessageOfBody(m_otherLines)));
        }
    }
    return Outcome::done;
}

ServeReplyParser::Outcome ServeReplyParser::failUnreadable(const QString& what)
{
    qCInfo(lcServerBackend) << "the answer is no reply:" << what;
    m_failure = ServeError::unreadable(what);
    return Outcome::failed;
}

ServeReplyParser::Outcome ServeReplyParser::failToolCallFlood(const QString& what)
{
    m_accumulators.clear();
    m_toolCallBytes = 0;
    return failUnreadable(what);
}

ServeReplyParser::Outcome ServeReplyParser::fail(QString serverMessage)
{
    qCInfo(lcServerBackend) << "the server reported an error:" << serverMessage;
    m_failure = ServeError::serverReported(serverMessage);
    return Outcome::failed;
}

ServeReplyParser::Outcome ServeReplyParser::handleEvent(std::string_view payload)
{
    wire::SSEChunk event;
    try {
        // Bytes that are not UTF-8 (a character cut between tokens) cost one character, not the event.
        event = wire::readReplacingBadBytes(payload, wire::decodeSSEChunk);
    } catch (const wire::DecodingError& error) {
        qCDebug(lcServerBackend) << "skipping an event that does not decode:" << error.what();
        return Outcome::more;
    }
    m_lastLineWasEvent = true;
    if (event.error)
        return fail(serverMessageOfError(*event.error));

    // The event's texts may be tens of megabytes: they are read in place, never copied.
    std::vector<wire::SSEChoice> noChoices;
    std::vector<wire::ToolCallDelta> noToolCalls;
    bool hadFragments = false;
    for (wire::SSEChoice& choice : event.choices ? *event.choices : noChoices) {
        if (choice.delta.content) {
            m_textBytes += choice.delta.content->size();
            if (m_textBytes > kMaxTextBytesPerReply)
                return failUnreadable(QStringLiteral("its text runs past %1 MB").arg(kMaxTextBytesPerReply >> 20));
            for (ThinkState::Emission& emission : m_think.process(fromUtf8(*choice.delta.content))) {
                StreamChunk chunk = emission.kind == ThinkState::Emission::Kind::text
                                        ? StreamChunk(chunk::Text{std::move(emission.text)})
                                        : StreamChunk(chunk::Reasoning{std::move(emission.text)});
                if (!send(std::move(chunk)))
                    return Outcome::stopped;
            }
        }
        for (wire::ToolCallDelta& fragment : choice.delta.toolCalls ? *choice.delta.toolCalls : noToolCalls) {
            auto [it, created] = m_accumulators.try_emplace(fragment.index);
            if (created && m_accumulators.size() > kMaxToolCallsPerReply) {
                return failToolCallFlood(
                    QStringLiteral("it asks for more than %1 tool calls in one reply").arg(kMaxToolCallsPerReply));
            }
            ToolCallAccumulator& accumulator = it->second;
            accumulator.index = fragment.index;
            m_toolCallBytes += (fragment.id ? fragment.id->size() : 0)
                + (fragment.function && fragment.function->name ? fragment.function->name->size() : 0)
                + (fragment.function && fragment.function->arguments ? fragment.function->arguments->size() : 0);
            if (m_toolCallBytes > kMaxToolCallBytesPerReply) {
                return failToolCallFlood(QStringLiteral("its tool calls carry more than %1 MB")
                                             .arg(kMaxToolCallBytesPerReply >> 20));
            }
            if (fragment.id)
                accumulator.id += *fragment.id;
            if (fragment.function) {
                if (fragment.function->name)
                    accumulator.name += *fragment.function->name;
                if (fragment.function->arguments)
                    appendMoving(accumulator.argumentsJSON, *fragment.function->arguments);
            }
            hadFragments = true;
        }
    }
    // A long call is still output: the session's stall watchdog must see it moving. One mark per
    // event, however many fragments it holds, so a line of a million tiny fragments does not turn
    // into a million chunks.
    if (hadFragments && !send(chunk::Progress{}))
        return Outcome::stopped;
    if (event.usage && !send(chunk::Usage{event.usage->promptTokens, event.usage->completionTokens}))
        return Outcome::stopped;
    return Outcome::more;
}

ServeReplyParser::Outcome ServeReplyParser::handleDone()
{
    for (const auto& [index, accumulator] : m_accumulators) {
        if (accumulator.name.empty())
            continue;
        PartialToolCall call;
        call.index = index;
        if (!accumulator.id.empty())
            call.id = fromUtf8(accumulator.id);
        call.name = fromUtf8(accumulator.name);
        call.argumentsDelta = fromUtf8(accumulator.argumentsJSON);
        if (!send(chunk::ToolCallDelta{std::move(call)}))
            return Outcome::stopped;
    }
    m_accumulators.clear();
    m_toolCallBytes = 0;
    if (!send(chunk::Done{}))
        return Outcome::stopped;
    return Outcome::done;
}

} // namespace qm
