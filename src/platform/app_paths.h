#pragma once

#include <QString>

namespace qm {

// The application's folders on Linux.
namespace AppPaths {

// "Quillmoor" under the XDG data folder (~/.local/share/Quillmoor); empty when the platform
// reports no data folder. Not created here.
QString dataFolder();

// A file or folder name inside dataFolder(); empty when there is no data folder.
QString dataPath(const QString& relative);

} // namespace AppPaths
} // namespace qm
