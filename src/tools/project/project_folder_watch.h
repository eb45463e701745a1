#pragma once

#include "tools/project/dir_listing.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include <optional>

namespace qm {

// Why an open project folder cannot be shown as a tree.
enum class FolderProblem {
    none,
    missing,    // deleted, moved away or never there
    notAFolder, // the path names a file
    unreadable, // no permission to list it
};

// Asks the file system about `path` (a few stat calls, no listing).
FolderProblem folderProblemOf(const QString& path);

namespace project {

// Watches a project folder itself rather than its contents: the folder deleted, moved away (or
// a folder above it moved or deleted), replaced by a file, a link or another folder, brought
// back, or its permissions changed. Watches the folder and every existing folder above it, since
// a watch on the folder alone ends with it and never sees it return. Reports only real changes
// of the folder's state or identity. GUI thread only.
class ProjectFolderWatch final : public QObject {
    Q_OBJECT

public:
    explicit ProjectFolderWatch(QObject* parent = nullptr);

    // Starts watching `folder`, replacing an earlier watch; takes its present state as the known one.
    void watch(const QString& folder);
    void stop();

    const QString& folder() const { return m_folder; }
    FolderProblem problem() const { return m_problem; }

signals:
    // The folder's state or identity differs from the last one seen.
    void changed();

private:
    void recheck();
    // Watches the folders wanted now (again when `always`, else only when the set changed).
    void retarget(bool always);

    QFileSystemWatcher m_watcher;
    QString m_folder;
    FolderProblem m_problem = FolderProblem::none;
    std::optional<FolderIdentity> m_identity;
};

} // namespace project
} // namespace qm
