#pragma once

#include <QList>
#include <QString>

namespace qm {

// Splits the streamed text of one server reply into visible text and reasoning marked by
// "<think>" … "</think>". Only a piece that ends exactly in "<think" (or "</think" inside a think
// block) is held back for the next piece; nothing is ever flushed.
class ThinkState final {
public:
    enum class State { text, inThink };

    struct Emission {
        enum class Kind { text, reasoning };
        Kind kind = Kind::text;
        QString text;
        bool operator==(const Emission&) const = default;
    };

    // Takes the next piece of reply text; returns what it completes, in order.
    QList<Emission> process(const QString& piece);

    State state() const { return m_state; }
    const QString& buffer() const { return m_buffer; }

private:
    State m_state = State::text;
    QString m_buffer; // characters held back from the previous piece
};

} // namespace qm
