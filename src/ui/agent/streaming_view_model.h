#pragma once

#include "agent/agent_session.h"
#include "ui/agent/session_binding.h"
#include "ui/agent/text_block_list_model.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace qm {


// The end of the transcript while a turn streams: either the streaming bubble (visible text or
// reasoning has arrived) or the working indicator with its elapsed-time line. Streamed deltas are
// taken in batches of one display frame, so a fast stream never floods the GUI thread; a status
// change is taken at once.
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
    // can reach.
    static constexpr qsizetype kBlockChars = 2000;

    explicit StreamingViewModel(QObject* parent = nullptr);

    void setSession(AgentSession* session);

    bool bubbleVisible() const { return m_bubbleVisible; }
    bool indicatorVisible() const { return m_indicatorVisible; }
    // textBeforeToolCall() of the streamed text, as of the last batch.
    const QString& text() const { return m_text; }
    TextBlockListModel* blocks() { return &m_blocks; }
    QString tail() const { return m_text.mid(m_settled.size()); }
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
    void scheduleFlush();
    void tick();
    void settleBlocks();

    SessionBinding m_session;
    QTimer m_batch;
    QTimer m_clock;
    QElapsedTimer m_indicatorSince;
    bool m_bubbleVisible = false;
    bool m_indicatorVisible = false;
    bool m_thinking = false;
    QString m_text;
    QString m_settled; // the text of m_blocks
    TextBlockListModel m_blocks;
    QString m_elapsedText;
};

} // namespace qm
