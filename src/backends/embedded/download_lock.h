#pragma once

#include <QByteArray>
#include <QString>

namespace qm {

// Keeps two processes from downloading into the same model folder at once (their ".part" files
// would interleave): an advisory lock on "<folder>.download-lock" beside the folder, held while
// the object lives and removed with it.
class DownloadLock final {
public:
    // Throws ModelDownloadError naming the repository when another process holds the lock, or
    // when the lock file cannot be made. The folder's parent must exist.
    DownloadLock(const QString& folder, const QString& repository);
    ~DownloadLock();
    DownloadLock(const DownloadLock&) = delete;
    DownloadLock& operator=(const DownloadLock&) = delete;

    // The lock file of a model folder.
    static QString lockPath(const QString& folder);

private:
    QByteArray m_path;
    int m_fd = -1;
};

} // namespace qm
