#pragma once

#include <QString>

namespace qm {

// Drops the "<think>" a reasoning model writes at the start of a reply that already begins
// inside its think block, so the tag never shows in the reasoning. Only the reply's start is
// looked at (leading white space allowed); everything else passes unchanged. One per reply.
class LeadingThinkTag final {
public:
    explicit LeadingThinkTag(bool active);

    // The text that can be passed on now; a start that may still become "<think>" waits.
    QString take(const QString& piece);
    // Whatever still waits, once the reply has ended.
    QString flush();

private:
    bool m_active;
    QString m_held;
};

} // namespace qm
