#include "backends/embedded/model_folder_lock.h"

#include "platform/logging.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// Tries before giving up on a folder that keeps being swapped under us.
constexpr int kAttempts = 100;
constexpr useconds_t kPollMicroseconds = 10 * 1000;

enum class Locked { yes, busy, failed };

// Takes the lock, polling so a cancel ends the wait; without a token it does not wait at all.
Locked lockWaiting(int fd, int operation, const CancellationToken* cancel)
{
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return Locked::yes;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return Locked::failed;
        if (errno == EWOULDBLOCK && !cancel)
            return Locked::busy;
        if (cancel && cancel->isCancelled())
            throw CancelledError();
        ::usleep(kPollMicroseconds);
    }
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

ModelFolderLock::ModelFolderLock(const QString& folder, Use use, const CancellationToken& cancel)
{
    acquire(folder, use, &cancel);
}

ModelFolderLock::ModelFolderLock(const QString& folder, Use use, NoWait)
{
    acquire(folder, use, nullptr);
}

void ModelFolderLock::acquire(const QString& folder, Use use, const CancellationToken* cancel)
{
    const QByteArray path = QFile::encodeName(folder);
    const int operation = use == Use::reading ? LOCK_SH : LOCK_EX;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        Locked locked = Locked::failed;
        try {
            locked = lockWaiting(fd, operation, cancel);
        } catch (const CancelledError&) {
            ::close(fd);
            throw;
        }
        struct stat held {};
        struct stat now {};
        if (locked == Locked::busy) {
            m_busy = true;
            ::close(fd);
            return;
        }
        if (locked == Locked::failed) {
            qCWarning(lcEmbeddedModel) << "Could not lock the model folder" << folder << std::strerror(errno);
            ::close(fd);
            return;
        }
        // While we waited, the folder we opened may have been swapped out: lock the one there now.
        if (::fstat(fd, &held) == 0 && ::stat(path.constData(), &now) == 0 && sameFile(held, now)) {
            m_fd = fd;
            return;
        }
        ::close(fd);
    }
    qCWarning(lcEmbeddedModel) << "Gave up locking the model folder" << folder << "as it kept changing";
}

ModelFolderLock::~ModelFolderLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing the only descriptor releases the lock
}

} // namespace qm
