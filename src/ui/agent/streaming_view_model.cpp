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
    m_session.connect(&AgentSession::streamingTextChanged, this, &StreamingViewModel::scheduleFlush);
    m_session.connect(&AgentSession::streamingReasoningChanged, this, &StreamingViewModel::scheduleFlush);
    m_session.connect(&AgentSession::statusChanged, this, &StreamingViewModel::flush);
    flush();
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
    QString text = streaming ? textBeforeToolCall(m_session->streamingText()) : QString();
    const bool thinking = streaming && !m_session->streamingReasoning().isEmpty();
    const bool bubble = streaming && (!text.isEmpty() || thinking);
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
    if (text != m_text) {
        m_text = std::move(text);
        settleBlocks();
        emit textChanged();
    }
}

void StreamingViewModel::settleBlocks()
{
    // A tool-call marker that completes later cuts the text where it starts, at most this far
    // before the current end.
    constexpr qsizetype kUnstableTail = 16;
    if (!m_text.startsWith(m_settled)) {
        m_blocks.clear();
        m_settled.clear();
    }
    for (;;) {
        const qsizetype stableEnd = m_text.size() - kUnstableTail;
        if (stableEnd - m_settled.size() < kBlockChars)
            return;
        qsizetype cut = m_text.lastIndexOf(u'\n', stableEnd - 1);
        if (cut < m_settled.size() + kBlockChars / 2) {
            if (stableEnd - m_settled.size() < 4 * kBlockChars)
                return; // wait for a line break
            cut = stableEnd - 1;
        }
        const QString block = m_text.mid(m_settled.size(), cut + 1 - m_settled.size());
        m_settled += block;
        m_blocks.append(block);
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
