#include "platform/atomic_file_write.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// The file a write to `path` lands in: symbolic links are followed to their target, link by
// link, as editors do. A chain too long (a loop) gives the last name reached.
QByteArray writeTarget(QByteArray path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        QByteArray link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.constData(), link.data(), std::size_t(link.size()));
        if (n <= 0)
            return path;
        link.resize(n);
        const qsizetype slash = path.lastIndexOf('/');
        path = link.startsWith('/') || slash < 0 ? link : path.left(slash + 1) + link;
    }
    return path;
}

// A new, empty file beside the target (mode 0666 less the umask), with its name.
std::pair<int, QByteArray> createTemporaryBeside(const QByteArray& target)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : target.left(slash);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = folder + "/.quillmoor-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return {fd, name};
    }
    return {-1, {}};
}

// Writes, syncs and closes, then renames; 0 or the first errno.
int writeAndReplace(const QByteArray& target, const QByteArray& bytes)
{
    struct stat existing {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists && ::access(target.constData(), W_OK) != 0)
        return errno; // a read-only file is never replaced
    auto [fd, temporary] = createTemporaryBeside(target);
    if (fd < 0)
        return errno;
    // Every step is checked: a full disk shows at the write, at fsync or at close, and the
    // target is replaced only after all of them succeeded.
    int failure = 0;
    if (exists)
        ::fchmod(fd, existing.st_mode & 07777); // keeps the file's mode; best effort
    for (qsizetype written = 0; failure == 0 && written < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + written, std::size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failure = n < 0 ? errno : ENOSPC;
        else
            written += n;
    }
    if (failure == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && ::rename(temporary.constData(), target.constData()) != 0)
        failure = errno;
    if (failure != 0)
        ::unlink(temporary.constData());
    return failure;
}

} // namespace

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    const int failure = writeAndReplace(writeTarget(QFile::encodeName(path)), bytes);
    if (failure == 0)
        return std::nullopt;
    return QString::fromLocal8Bit(std::strerror(failure));
}

} // namespace qm
