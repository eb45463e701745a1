/*
 * Takes an exclusive flock on a file beside a model folder and fails at once, without waiting,
 * when another holder has it. The constructor opens the file, locks it and checks that the path
 * still leads to the locked file; the destructor removes the file while the lock is still held.
 * The two together let the file be deleted although others may have it open.
 */
#include "backends/embedded/download_lock.h"

#include "backends/embedded/model_hub.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// A holder that ends unlinks the file; a waiter may then lock the unlinked one, so the lock is
// taken again on the new file this many times before giving up.
constexpr int kAttempts = 8;

// False when the path is gone or leads to another inode, which is how a lock on an unlinked file
// shows.
bool namesOpenFile(const QByteArray& path, int fd)
{
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString DownloadLock::lockPath(const QString& folder)
{
    // Both "/m/a" and "/m/a/" give "/m/a.download-lock"; a lone "/" keeps its slash.
    QString path = folder;
    while (path.endsWith(QLatin1Char('/')) && path.size() > 1)
        path.chop(1);
    return path + QStringLiteral(".download-lock");
}

DownloadLock::DownloadLock(const QString& folder, const QString& repository)
    : m_path(QFile::encodeName(lockPath(folder)))
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = ::open(m_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            throw ModelDownloadError(QStringLiteral("Could not create the lock file %1: %2")
                                         .arg(QFile::decodeName(m_path), systemError(errno)));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // close may change errno, so it is saved first.
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) {
                throw ModelDownloadError(
                    QStringLiteral("%1 is already being downloaded by another Quillmoor process.").arg(repository));
            }
            throw ModelDownloadError(
                QStringLiteral("Could not lock %1: %2").arg(QFile::decodeName(m_path), systemError(error)));
        }
        if (namesOpenFile(m_path, fd)) {
            m_fd = fd;
            return;
        }
        ::close(fd);
    }
    throw ModelDownloadError(QStringLiteral("Could not lock %1: it keeps being replaced.").arg(QFile::decodeName(m_path)));
}

// Unlink comes before close: once the lock is free, another process could hold this same file, and
// removing its name would let a third one lock a new file.
DownloadLock::~DownloadLock()
{
    ::unlink(m_path.constData());
    ::close(m_fd);
}

} // namespace qm
