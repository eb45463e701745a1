#include "ui/agent/streaming_view_model.h"

#include "agent/agent_session.h"
#include "backends/postprocess/tool_call_markup.h"
#include "ui/agent/display_text.h"

namespace qm {

StreamingViewModel::StreamingViewModel(QObject* parent)
    : QObject(parent)
    , m_elapsedText(workingElapsedText(0))
{
    m_batch.setSingleShot(true);
    m_batch.setInterval(kBatchMilliseconds);
    connect(&m_batch, &QTimer::timeout, this, &StreamingViewModel::flush);
    m_clock.setInterval(1000);
    connect(&m_clock, &QTimer::timeout, this, &StreamingViewModel::tick);
}

void StreamingViewModel::setSession(AgentSession* session)
{
    if (!m_session.rebind(session))
        return;
    m_session.connect(&AgentSession::streamingTextChanged, this, &StreamingViewModel::onTextChanged);
    m_session.connect(&AgentSession::streamingReasoningChanged, this, &StreamingViewModel::scheduleFlush);
    m_session.connect(&AgentSession::statusChanged, this, &StreamingViewModel::flush);
    flush();
}

void StreamingViewModel::onTextChanged()
{
    // The session's text only grows until it is cleared for the next turn; a shorter text is a
    // new one, taken before anything can be appended to it.
    if (m_session && m_session->streamingText().size() < m_visible.seenSize())
        flush();
    else
        scheduleFlush();
}

void StreamingViewModel::scheduleFlush()
{
    if (!m_batch.isActive())
        m_batch.start();
}

void StreamingViewModel::flush()
{
    m_batch.stop();
    const bool streaming = m_session && m_session->status().kind == AgentStatus::Kind::streaming;
    const QStringView streamed = streaming ? QStringView(m_session->streamingText()) : QStringView();
    if (streamed.size() < m_visible.seenSize()) {
        m_visible.reset();
        m_settledEnd = -1;
        m_blocks.clear();
    }
    m_visible.update(streamed);
    const qsizetype begin = m_visible.begin();
    const qsizetype end = m_visible.end();
    const bool thinking = streaming && !m_session->streamingReasoning().isEmpty();
    const bool bubble = streaming && (end > begin || thinking);
    const bool indicator = streaming && !bubble;

    if (indicator && !m_indicatorVisible) {
        m_indicatorSince.start();
        m_clock.start();
        tick();
    } else if (!indicator) {
        m_clock.stop();
    }
    const bool stateChanges = bubble != m_bubbleVisible || indicator != m_indicatorVisible || thinking != m_thinking;
    m_bubbleVisible = bubble;
    m_indicatorVisible = indicator;
    m_thinking = thinking;
    if (stateChanges)
        emit stateChanged();

    // Settled blocks start at the visible start; a tool-call marker that arrived later may end
    // the visible text inside the whitespace that closed the last block.
    if (m_settledEnd < begin || m_settledEnd > end) {
        m_settledEnd = begin;
        m_blocks.clear();
    }
    const qsizetype blocksBefore = m_blocks.rowCount();
    settleBlocks(streamed, end);
    QString tail = streamed.sliced(m_settledEnd, std::max<qsizetype>(0, end - m_settledEnd)).toString();
    if (tail != m_tail || m_blocks.rowCount() != blocksBefore) {
        m_tail = std::move(tail);
        emit textChanged();
    }
}

void StreamingViewModel::settleBlocks(QStringView text, qsizetype end)
{
    // A tool-call marker that completes later cuts the text where it starts, at most this far
    // before the current end.
    constexpr qsizetype kUnstableTail = 16;
    for (;;) {
        const qsizetype stableEnd = end - kUnstableTail;
        if (stableEnd - m_settledEnd < kBlockChars)
            return;
        // The last line break within a block's length, so text that arrives in one large batch
        // still settles in blocks of about that length; without one in the block's second half,
        // the first line break after it.
        const QStringView window = text.sliced(m_settledEnd, kBlockChars);
        qsizetype cut = m_settledEnd + window.lastIndexOf(u'\n');
        if (cut < m_settledEnd + kBlockChars / 2) {
            const qsizetype after = text.sliced(m_settledEnd + kBlockChars, stableEnd - m_settledEnd - kBlockChars).indexOf(u'\n');
            cut = after < 0 ? -1 : m_settledEnd + kBlockChars + after;
        }
        if (cut < 0 || cut + 1 - m_settledEnd > 4 * kBlockChars) {
            if (stableEnd - m_settledEnd < 4 * kBlockChars)
                return; // wait for a line break
            cut = longLineCut(text, m_settledEnd, kBlockChars); // a very long line settles in blocks too
        }
        m_blocks.append(text.sliced(m_settledEnd, cut + 1 - m_settledEnd).toString());
        m_settledEnd = cut + 1;
    }
}

void StreamingViewModel::tick()
{
    QString text = workingElapsedText(m_indicatorSince.isValid() ? m_indicatorSince.elapsed() / 1000 : 0);
    if (text != m_elapsedText) {
        m_elapsedText = std::move(text);
        emit elapsedTextChanged();
    }
}

} // namespace qm
