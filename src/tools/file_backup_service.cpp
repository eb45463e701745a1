#include "tools/file_backup_service.h"

#include "tools/file_access.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm {

namespace {

// A real folder (not a link) of ours that nobody else can enter.
bool isPrivateFolder(const QByteArray& path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 0077) == 0;
}

// Makes the folder with mode 0700 when missing; true when it is then private.
bool makePrivateFolder(const QByteArray& path)
{
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolder(path);
}

std::runtime_error backupError(const QString& what, const QString& path)
{
    return std::runtime_error(QStringLiteral("Could not back up %1: %2").arg(path, what).toStdString());
}

// Writes all of data[0, size) at `offset`; the errno of the failure, or 0.
int writeAllAt(int fd, const char* data, std::size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t w = ::pwrite(fd, data, size, offset);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 ? errno : ENOSPC;
        data += w;
        size -= std::size_t(w);
        offset += w;
    }
    return 0;
}

// Copies bytes [from, to) of `in` to the same place in `out`; the errno of the failure, or 0.
// Stops early when the source ends sooner (it shrank while copied).
int copyRange(int in, int out, off_t from, off_t to, std::vector<char>& buffer)
{
    while (from < to) {
        const std::size_t want = std::size_t(std::min<off_t>(to - from, off_t(buffer.size())));
        const ssize_t n = ::pread(in, buffer.data(), want, from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno != 0 ? errno : EIO;
        if (n == 0)
            return 0;
        if (const int failure = writeAllAt(out, buffer.data(), std::size_t(n), from))
            return failure;
        from += n;
    }
    return 0;
}

// Copies a file's bytes with its holes kept as holes, so the copy of a sparse file (a disk image,
// a 2 GB file of zeros) takes no more space than the file does. The errno of the failure, or 0.
int copyContent(int in, int out)
{
    struct stat st {};
    if (::fstat(in, &st) != 0)
        return errno;
    const off_t size = st.st_size;
    std::vector<char> buffer(1 << 20);
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; // only a hole is left
            return copyRange(in, out, at, size, buffer); // no hole support: copy everything
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = size;
        if (const int failure = copyRange(in, out, data, hole, buffer))
            return failure;
        at = hole;
    }
    return ::ftruncate(out, size) == 0 ? 0 : errno; // a hole at the end
}

void copyRegularFile(const QString& source, const QString& target)
{
    RegularFile in = RegularFile::open(source);
    if (!in.isValid())
        throw backupError(QStringLiteral("not a readable regular file"), source);
    const QByteArray targetPath = QFile::encodeName(target);
    const int out = ::open(targetPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        throw backupError(QString::fromLocal8Bit(std::strerror(errno)), source);
    int failure = copyContent(in.descriptor(), out); // the errno of the first failing step
    if (::close(out) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        ::unlink(targetPath.constData());
        throw backupError(QString::fromLocal8Bit(std::strerror(failure)), source);
    }
}

// The source's last extension: "index.html" -> "html", "archive.tar.gz" -> "gz", none for
// "Makefile", ".bashrc" or "name.".
QString lastExtension(const QString& path)
{
    const QString name = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot + 1);
}

} // namespace

namespace {

// The process-wide folder, shared by every instance; its mutex also orders making an instance's
// subfolder against removing the emptied process folder.
struct ProcessFolder {
    std::mutex mutex;
    QString path; // guarded by mutex
};

ProcessFolder& processFolderState()
{
    static ProcessFolder state;
    return state;
}

QString processFolderLocked(ProcessFolder& state)
{
    if (!state.path.isEmpty() && isPrivateFolder(QFile::encodeName(state.path)))
        return state.path;
    const QString wanted = QDir::tempPath() + QStringLiteral("/Quillmoor-%1").arg(QCoreApplication::applicationPid());
    if (makePrivateFolder(QFile::encodeName(wanted))) {
        state.path = wanted;
        return state.path;
    }
    // The name is taken by something that is not ours: make a fresh unique folder instead.
    QByteArray unique = QFile::encodeName(wanted) + "-XXXXXX";
    if (::mkdtemp(unique.data())) {
        state.path = QFile::decodeName(unique);
        return state.path;
    }
    state.path.clear();
    return state.path;
}

} // namespace

QString FileBackupServiceImpl::processFolder()
{
    ProcessFolder& state = processFolderState();
    std::lock_guard lock(state.mutex);
    return processFolderLocked(state);
}

FileBackupServiceImpl::FileBackupServiceImpl()
    : m_instanceName(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
{
    // The folder is made with the first copy: a session that changes no file, or a process that
    // ends without destroying its sessions, leaves no empty folder behind.
}

FileBackupServiceImpl::~FileBackupServiceImpl()
{
    std::lock_guard lock(m_mutex);
    if (m_folder.isEmpty() || !isPrivateFolder(QFile::encodeName(m_folder)))
        return;
    QDir(m_folder).removeRecursively();
    // The last instance leaves no empty process folder behind; another instance's copies keep it.
    ProcessFolder& state = processFolderState();
    std::lock_guard processLock(state.mutex);
    const QString parent = QFileInfo(m_folder).absolutePath();
    if (parent == state.path)
        ::rmdir(QFile::encodeName(parent).constData()); // fails while the folder holds anything
}

QString FileBackupServiceImpl::folder() const
{
    std::lock_guard lock(m_mutex);
    if (!m_folder.isEmpty())
        return m_folder;
    // Not made yet: where the first copy will make it (never empty, which would name the
    // current folder).
    ProcessFolder& state = processFolderState();
    std::lock_guard processLock(state.mutex);
    const QString parent = state.path.isEmpty()
                               ? QDir::tempPath() + QStringLiteral("/Quillmoor-%1").arg(QCoreApplication::applicationPid())
                               : state.path;
    return parent + QLatin1Char('/') + m_instanceName;
}

QString FileBackupServiceImpl::ensureFolder()
{
    ProcessFolder& state = processFolderState();
    std::lock_guard processLock(state.mutex);
    const QString parent = processFolderLocked(state);
    if (parent.isEmpty())
        throw std::runtime_error("Could not create the backup folder");
    const QString wanted = parent + QLatin1Char('/') + m_instanceName;
    if (!makePrivateFolder(QFile::encodeName(wanted)))
        throw std::runtime_error(QStringLiteral("Could not create the backup folder %1").arg(wanted).toStdString());
    m_folder = wanted;
    return m_folder;
}

QString FileBackupServiceImpl::backup(const QString& path)
{
    std::lock_guard lock(m_mutex);
    const auto known = m_backups.constFind(path);
    if (known != m_backups.constEnd())
        return *known;
    const QString folder = ensureFolder();
    const QString extension = lastExtension(path);
    QString copy = folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (!extension.isEmpty())
        copy += QLatin1Char('.') + extension;
    copyRegularFile(path, copy);
    m_backups.insert(path, copy);
    return copy;
}

} // namespace qm
