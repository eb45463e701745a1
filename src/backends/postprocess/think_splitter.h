#pragma once

#include "model/conversation.h"

#include <QList>
#include <QString>

namespace qm {

// Splits the streamed text of one reply into visible text and reasoning written between
// "<think>" and "</think>". Outside a think block nothing is held back; inside one the last
// 8 user-perceived characters wait for the next piece, so a closing tag split across pieces is
// still seen. A value; one per reply.
class ThinkSplitter final {
public:
    // `startsInThink`: the reply begins inside a think block (a reasoning model).
    explicit ThinkSplitter(bool startsInThink = false);

    // Takes one piece; returns the text and reasoning chunks that can be decided now, in order,
    // never with empty texts.
    QList<StreamChunk> feed(const QString& piece);
    // The rest of the buffer as at most one chunk, once the reply has ended. An implicit think
    // block that was never closed gives its held-back end as text.
    QList<StreamChunk> flush();

    bool inThink() const { return m_inThink; }

private:
    bool m_inThink;
    bool m_startedInThink;
    bool m_sawClose = false;
    QString m_buffer;
};

} // namespace qm
