#include "ui/workspace/project_folder_state.h"

#include "platform/logging.h"

#include <QDir>
#include <QFileInfo>

namespace qm {

namespace {

// The nearest existing folder above `path`.
QString existingFolderAbove(const QString& path)
{
    QString current = QFileInfo(QDir::cleanPath(path)).absolutePath();
    while (!QFileInfo(current).isDir()) {
        const QString up = QFileInfo(current).absolutePath();
        if (up == current)
            break;
        current = up;
    }
    return current;
}

} // namespace

FolderProblem folderProblemOf(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return FolderProblem::missing;
    if (!info.isDir())
        return FolderProblem::notAFolder;
    // Listing needs both: read for the names, execute to reach the entries.
    if (!info.isReadable() || !info.isExecutable())
        return FolderProblem::unreadable;
    return FolderProblem::none;
}

FolderProblemText folderProblemText(FolderProblem problem)
{
    switch (problem) {
    case FolderProblem::none:
        return {};
    case FolderProblem::missing:
        return {QStringLiteral("Project folder not found"),
                QStringLiteral("It was moved or deleted. The files show again when it is back.")};
    case FolderProblem::notAFolder:
        return {QStringLiteral("The project path is not a folder"),
                QStringLiteral("Open a folder to see its files.")};
    case FolderProblem::unreadable:
        return {QStringLiteral("Can't read the project folder"),
                QStringLiteral("You have no permission to list it. The files show again once you do.")};
    }
    return {};
}

FolderAboveWatch::FolderAboveWatch(QObject* parent)
    : QObject(parent)
{
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        retarget();
        emit changed();
    });
}

void FolderAboveWatch::watch(const QString& folder)
{
    m_folder = folder;
    retarget();
}

void FolderAboveWatch::stop()
{
    m_folder.clear();
    if (!m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.directories());
}

void FolderAboveWatch::retarget()
{
    if (m_folder.isEmpty())
        return;
    // A folder on the way down may have come back, or the one watched may be gone.
    const QString target = existingFolderAbove(m_folder);
    const QStringList watched = m_watcher.directories();
    if (watched == QStringList{target})
        return;
    if (!watched.isEmpty())
        m_watcher.removePaths(watched);
    if (!m_watcher.addPath(target))
        qCWarning(lcApp) << "cannot watch" << target << "for changes of the project folder";
}

} // namespace qm
