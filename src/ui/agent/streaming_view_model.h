#pragma once

#include "agent/agent_session.h"
#include "ui/agent/session_binding.h"
#include "ui/agent/text_block_list_model.h"
#include "ui/agent/visible_stream_text.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace qm {


// The end of the transcript while a turn streams: either the streaming bubble (visible text or
// reasoning has arrived) or the working indicator with its elapsed-time line. Streamed deltas are
// taken in batches of one display frame, so a fast stream never floods the GUI thread; a status
// change, and the streamed text being cleared, are taken at once. A batch costs what arrived in
// it, not the length of the reply: only the appended text is scanned, and only the tail after
// the settled blocks is copied.
//
// Threading: GUI thread only.
class StreamingViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool bubbleVisible READ bubbleVisible NOTIFY stateChanged)
    Q_PROPERTY(bool indicatorVisible READ indicatorVisible NOTIFY stateChanged)
    // The visible text as settled blocks (kept as laid out) and the tail still growing.
    Q_PROPERTY(qm::TextBlockListModel* blocks READ blocks CONSTANT)
    Q_PROPERTY(QString tail READ tail NOTIFY textChanged)
    Q_PROPERTY(bool thinking READ thinking NOTIFY stateChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedTextChanged)

public:
    static constexpr int kBatchMilliseconds = 16;
    // A block settles once this much text lies before a line break that no late tool-call marker
    // can reach; a line that runs on for four blocks settles in blocks of this size.
    static constexpr qsizetype kBlockChars = 2000;

    explicit StreamingViewModel(QObject* parent = nullptr);

    void setSession(AgentSession* session);

    bool bubbleVisible() const { return m_bubbleVisible; }
    bool indicatorVisible() const { return m_indicatorVisible; }
    // textBeforeToolCall() of the streamed text, as of the last batch.
    QString text() const { return m_blocks.blocks().join(QString()) + m_tail; }
    TextBlockListModel* blocks() { return &m_blocks; }
    const QString& tail() const { return m_tail; }
    // Reasoning is streaming (the bubble shows "Thinking…").
    bool thinking() const { return m_thinking; }
    // "Thinking… m:ss" since the indicator appeared.
    const QString& elapsedText() const { return m_elapsedText; }

    // Takes the pending deltas now (tests, and the batch timer).
    void flush();

signals:
    void stateChanged();
    // The bubble's text changed (the transcript scrolls to the bubble).
    void textChanged();
    void elapsedTextChanged();

private:
    void onTextChanged();
    void scheduleFlush();
    void tick();
    // Moves whole blocks of the session's text, up to the visible end, from the tail into
    // m_blocks.
    void settleBlocks(QStringView text, qsizetype end);

    SessionBinding m_session;
    QTimer m_batch;
    QTimer m_clock;
    QElapsedTimer m_indicatorSince;
    bool m_bubbleVisible = false;
    bool m_indicatorVisible = false;
    bool m_thinking = false;
    VisibleStreamText m_visible; // of the session's streamed text
    qsizetype m_settledEnd = -1; // where m_blocks end in the session's text; -1 before any
    TextBlockListModel m_blocks;
    QString m_tail;
    QString m_elapsedText;
};

} // namespace qm
