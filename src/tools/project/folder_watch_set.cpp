/*
 * Watches a set of folders through one inotify instance and reports the changes read in one go as
 * a single signal. Two maps, guarded by one lock, link paths to watch numbers and back; add,
 * remove and forgetWatch have to change both together. The socket notifier calls readEvents when
 * events wait, which drains the descriptor and drops the paths of watches the kernel has ended.
 */
#include "tools/project/folder_watch_set.h"

#include "platform/logging.h"

#include <QFile>
#include <QMutexLocker>
#include <QThreadPool>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::project {
namespace {

// What can change a folder's listing or whether it can be listed.
constexpr uint32_t kFolderEvents = IN_ONLYDIR | IN_ATTRIB | IN_MOVE | IN_CREATE | IN_DELETE | IN_DELETE_SELF;

} // namespace

FolderWatchSet::FolderWatchSet(QObject* parent)
    : QObject(parent)
    , m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_fd < 0) {
        qCWarning(lcProject) << "Could not start watching folders:" << std::strerror(errno);
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &FolderWatchSet::readEvents);
}

FolderWatchSet::~FolderWatchSet()
{
    // The notifier has to go before the descriptor is closed, or it would go on polling a number
    // that may be reused.
    m_notifier.reset();
    // Closing ends every watch of the instance, which takes the kernel a while for tens of
    // thousands of them: not on the GUI thread.
    if (m_fd >= 0)
        QThreadPool::globalInstance()->start([fd = m_fd] { ::close(fd); });
}

bool FolderWatchSet::contains(const QString& folder) const
{
    const QMutexLocker locker(&m_lock);
    return m_watchOfPath.contains(folder);
}

QStringList FolderWatchSet::folders() const
{
    const QMutexLocker locker(&m_lock);
    return m_watchOfPath.keys();
}

qsizetype FolderWatchSet::size() const
{
    const QMutexLocker locker(&m_lock);
    return m_watchOfPath.size();
}

bool FolderWatchSet::add(const QString& folder)
{
    const QMutexLocker locker(&m_lock);
    if (m_watchOfPath.contains(folder))
        return true;
    if (m_fd < 0) {
        // Leaves a reason in errno here too, as a failed inotify_add_watch does below.
        errno = EMFILE;
        return false;
    }
    // The kernel returns the same number for a folder already watched under another path, so one
    // watch can have several paths.
    const int watch = inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), kFolderEvents);
    if (watch < 0)
        return false;
    m_watchOfPath.insert(folder, watch);
    m_pathsOfWatch.insert(watch, folder);
    return true;
}

void FolderWatchSet::remove(const QString& folder)
{
    const QMutexLocker locker(&m_lock);
    const auto found = m_watchOfPath.constFind(folder);
    if (found == m_watchOfPath.cend())
        return;
    const int watch = found.value();
    m_watchOfPath.erase(found);
    m_pathsOfWatch.remove(watch, folder);
    // With two paths on watch 1, removing the first keeps the watch and removing the second ends
    // it.
    if (!m_pathsOfWatch.contains(watch))
        inotify_rm_watch(m_fd, watch);
}

void FolderWatchSet::forgetWatch(int watch)
{
    const QMutexLocker locker(&m_lock);
    for (const QString& path : m_pathsOfWatch.values(watch))
        m_watchOfPath.remove(path);
    m_pathsOfWatch.remove(watch);
}

void FolderWatchSet::readEvents()
{
    alignas(inotify_event) char buffer[64 * 1024];
    bool anyChange = false;
    while (true) {
        const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0) {
            if (length < 0 && errno != EAGAIN)
                qCWarning(lcProject) << "Could not read folder changes:" << std::strerror(errno);
            break;
        }
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // The name behind the header has a variable length: a 16-byte header with len 16 moves
            // the offset by 32.
            offset += ssize_t(sizeof(inotify_event) + event->len);
            // The folder is gone (removed or unmounted): its watch ended with it, and a folder
            // made again at the path is a new one to watch.
            if (event->mask & IN_IGNORED)
                forgetWatch(event->wd);
            else
                anyChange = true;
        }
    }
    // No lock is held here, so a directly connected slot may call add or remove. A queue overflow
    // also counts as a change, so lost events still lead to a signal.
    if (anyChange)
        emit changed();
}

} // namespace qm::project
