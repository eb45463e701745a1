#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace qm {

// The "path" of a call's JSON arguments when it is a string; none for arguments that are not a
// JSON object or whose "path" is missing or not a string.
std::optional<QString> callPathArgument(const QByteArray& arguments);

// The one argument an approval card shows: a string "path", else a string "command", else none.
// An empty string is a summary.
std::optional<QString> callArgumentSummary(const QByteArray& arguments);

} // namespace qm
