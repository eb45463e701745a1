/*
 * Turns messages into rows for the store and picks the thread by the size of the content.
 * encodeStoredRow() measures with contentSize(), and both of its paths build the row with
 * makeRow(), so the caller handles one kind of future either way.
 */
#include "agent/stored_row_encoding.h"

#include "model/stored_message.h"

#include <QPromise>
#include <QThreadPool>

#include <memory>

namespace qm {

namespace {

qsizetype callsSize(const QList<ToolCall>& calls)
{
    qsizetype size = 0;
    for (const ToolCall& call : calls)
        size += call.name.size() + call.arguments.size();
    return size;
}

QMMessage makeRow(const Message& message)
{
    return QMMessage::make(roleText(message.role), StoredMessageContent::fromMessage(message), message.timestamp,
                           message.tokenEstimate);
}

} // namespace

// The sum mixes units: UTF-16 units for text, bytes for images and call arguments. It is a cheap
// measure taken before any encoding, and content of a kind not tested here counts as 0.
qsizetype contentSize(const Message& message)
{
    const MessageContent& content = message.content;
    if (const auto* text = std::get_if<content::Text>(&content))
        return text->text.size();
    if (const auto* input = std::get_if<content::UserInput>(&content)) {
        qsizetype size = input->text.size();
        for (const QByteArray& image : input->imageData)
            size += image.size();
        return size;
    }
    if (const auto* calls = std::get_if<content::ToolCalls>(&content))
        return callsSize(calls->calls);
    if (const auto* result = std::get_if<content::ToolResultContent>(&content))
        return result->result.content.size();
    if (const auto* composite = std::get_if<content::Composite>(&content))
        return composite->text.value_or(QString()).size() + composite->reasoning.value_or(QString()).size()
            + callsSize(composite->toolCalls);
    if (const auto* notice = std::get_if<content::Notice>(&content))
        return notice->text.size();
    return 0;
}

QFuture<QMMessage> encodeStoredRow(const Message& message)
{
    // The test is strict, so a size of exactly 262144 already goes to the pool.
    if (contentSize(message) < kBackgroundEncodeSize)
        return QtFuture::makeReadyFuture(makeRow(message));
    auto promise = std::make_shared<QPromise<QMMessage>>();
    QFuture<QMMessage> row = promise->future();
    promise->start();
    // The task holds its own copy of the message and a share of the promise, so both outlive this
    // call. QPromise cannot be copied, hence the shared pointer.
    QThreadPool::globalInstance()->start([promise, message] {
        promise->addResult(makeRow(message));
        promise->finish();
    });
    return row;
}

} // namespace qm
