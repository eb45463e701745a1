#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::wire {

// JSON text with every "\uXXXX" escape of a lone UTF-16 surrogate replaced by "\ufffd". Such an
// escape is valid JSON but no text (a server that counts in UTF-16 cut a pair between two
// tokens), and a strict reader refuses the whole document for it. Complete pairs and every other
// escape stay as they are. None when there is no lone surrogate.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view json);

} // namespace qm::wire
