#pragma once

#include <QString>
#include <QStringList>

namespace qm {

// Where a file or folder chooser opens: the first of `candidates` that is a folder now, else
// `fallback` (the home folder). Never the process's working folder, which for an application
// started from a launcher is "/" or home at random.
QString firstExistingFolder(const QStringList& candidates, const QString& fallback);

} // namespace qm
