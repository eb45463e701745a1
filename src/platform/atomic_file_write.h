#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace qm {

// Replaces a file's content atomically: a temporary file beside the target, written, synced and
// closed with every step checked, then renamed over it, so a full disk leaves the old file whole
// and no temporary file behind. A symbolic link is written through, the file's mode kept, a
// read-only file refused. Returns the system's reason on failure, none once written.
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes);

} // namespace qm
