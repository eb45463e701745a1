#pragma once

#include <QString>

namespace qm {

// The most UTF-16 units of a tool's name that are shown or quoted back: a model can send a name
// of megabytes.
inline constexpr qsizetype kToolNameUnits = 120;

// At most `maxUnits` UTF-16 units of a text: its start, "…" and its end, never splitting a
// surrogate pair; the whole text when it is short enough.
QString cutMiddle(const QString& text, qsizetype maxUnits);

} // namespace qm
