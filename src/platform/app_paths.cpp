/*
 * Builds paths in the application's data folder as strings, without touching the disk.
 */
#include "platform/app_paths.h"

#include <QDir>
#include <QStandardPaths>

namespace qm::AppPaths {

QString dataFolder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return {};
    return QDir(base).filePath(QStringLiteral("Quillmoor"));
}

QString dataPath(const QString& relative)
{
    const QString folder = dataFolder();
    // The empty case is tested because QDir("") means the current directory, where the file would
    // otherwise land.
    return folder.isEmpty() ? QString() : QDir(folder).filePath(relative);
}

} // namespace qm::AppPaths
