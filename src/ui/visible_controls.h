#pragma once

#include <QString>

namespace qm {

// A text with its control characters made visible, so what is shown is what the text carries:
// C0 and C1 controls and DEL are written as "\x1b", the bidirectional embedding, override and
// isolate marks (which reorder the text around them) as "\u202e". Tabs stay, and so do line
// feeds when `keepLineFeeds` is set.
QString visibleControls(const QString& text, bool keepLineFeeds = false);

} // namespace qm
