/*
 * Prepares a new version of a model folder in a sibling directory and puts it in place by
 * renaming. The constructor clears leftovers and creates the staging folder, the caller fills it,
 * and commit() takes the swap lock, lets swapIn() exchange or rename the folders, then deletes the
 * old version. Without a successful swap the destructor deletes the staging folder. The static
 * cleanup methods find the remains of an interrupted run by the same two path suffixes.
 */
#include "backends/embedded/staged_folder.h"

#include "backends/embedded/download_lock.h"
#include "backends/embedded/model_folder_lock.h"
#include "backends/embedded/model_hub.h"
#include "platform/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The suffixes are appended to this result; with a trailing slash kept, "/m/a/" would put the
// staging folder inside the model folder instead of beside it.
QString withoutTrailingSlash(const QString& folder)
{
    return QDir::cleanPath(folder);
}

// The model folder itself, or the folder a link there points to.
QString resolvedFolder(const QString& folder)
{
    const QString clean = withoutTrailingSlash(folder);
    const QFileInfo info(clean);
    // QFileInfo::exists() follows the link, so a dangling link fails this test and its own path is
    // used.
    if (info.isSymLink() && info.exists())
        return info.canonicalFilePath();
    return clean;
}

bool existsUnfollowed(const QString& path)
{
    // lstat looks at the link itself, so a dangling link still counts as something that exists.
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// Removes a folder with everything in it (links removed, never followed), or a lone file or link.
bool removeTree(const QString& path)
{
    // A missing path counts as removed, so callers can clean up without checking first.
    if (!existsUnfollowed(path))
        return true;
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

void removeOrThrow(const QString& path)
{
    if (!removeTree(path))
        throw ModelDownloadError(QStringLiteral("Could not remove %1.").arg(path));
}

void renameOrThrow(const QString& from, const QString& to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        throw ModelDownloadError(QStringLiteral("Could not move %1 to %2: %3").arg(from, to, systemError(error)));
    }
}

// Makes the renames inside the folder durable; a failure only costs durability, so it is logged.
void syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
        qCWarning(lcEmbeddedModel) << "Could not sync the folder" << folder << systemError(errno);
    if (fd >= 0)
        ::close(fd);
}

// Swaps two existing paths in one step; false (errno set) when the file system refuses.
bool exchange(const QString& first, const QString& second)
{
    return ::renameat2(AT_FDCWD, QFile::encodeName(first).constData(), AT_FDCWD, QFile::encodeName(second).constData(),
                       RENAME_EXCHANGE) == 0;
}

// These errors mean that the kernel or file system lacks the exchange, where plain renames can
// still work.
bool exchangeUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

} // namespace

QString StagedFolder::stagingPath(const QString& folder)
{
    return withoutTrailingSlash(folder) + QStringLiteral(".download-staging");
}

QString StagedFolder::retiredPath(const QString& folder)
{
    return withoutTrailingSlash(folder) + QStringLiteral(".download-old");
}

StagedFolder::StagedFolder(const QString& folder)
    : m_folder(resolvedFolder(folder))
    , m_staging(stagingPath(m_folder))
{
    // Must come before mkpath(), which also succeeds on an existing folder and would let stale
    // files mix with the new ones.
    removeLeftovers(m_folder);
    if (!QDir().mkpath(m_staging))
        throw ModelDownloadError(QStringLiteral("Could not create the folder %1.").arg(m_staging));
}

StagedFolder::~StagedFolder()
{
    if (!m_committed && !removeTree(m_staging))
        qCWarning(lcEmbeddedModel) << "Could not remove the unfinished download" << m_staging;
}

void StagedFolder::commit(FolderSwap how, const CancellationToken& cancel)
{
    QString old;
    {
        // Waits for loads reading the old folder, so none reads part of each version.
        const ModelFolderLock swapping(m_folder, ModelFolderLock::Use::swapping, cancel);
        old = swapIn(how);
    }
    // Set only after the swap: from here the staging path is either gone or holds the old folder,
    // which commit() removes itself.
    m_committed = true;
    // The parent holds the renamed entries, so it is synced before the old version is deleted. The
    // lock is already released, so loads need not wait for the deletion.
    syncFolder(QFileInfo(m_folder).path());
    if (!removeTree(old))
        qCWarning(lcEmbeddedModel) << "Could not remove the replaced model folder" << old;
}

QString StagedFolder::swapIn(FolderSwap how)
{
    QString old = m_staging; // where the old folder ends up
    // With no old folder one rename is enough, and the returned staging path no longer exists, so
    // commit() has nothing to remove.
    if (!existsUnfollowed(m_folder)) {
        renameOrThrow(m_staging, m_folder);
    } else if (how == FolderSwap::exchange && exchange(m_staging, m_folder)) {
        // The old folder now sits at the staging path.
    } else {
        const int error = errno;
        if (how == FolderSwap::exchange && !exchangeUnsupported(error)) {
            throw ModelDownloadError(
                QStringLiteral("Could not put %1 in place of %2: %3").arg(m_staging, m_folder, systemError(error)));
        }
        const QString retired = retiredPath(m_folder);
        // A directory cannot be renamed onto a non-empty one, so an earlier retired folder has to
        // go first.
        removeOrThrow(retired);
        renameOrThrow(m_folder, retired);
        try {
            renameOrThrow(m_staging, m_folder);
        } catch (const ModelDownloadError&) {
            // Plain rename() rather than renameOrThrow(), so the caller gets the error of the
            // failed swap and not that of the move back.
            if (::rename(QFile::encodeName(retired).constData(), QFile::encodeName(m_folder).constData()) != 0)
                qCCritical(lcEmbeddedModel) << "Could not move the model folder back from" << retired;
            throw;
        }
        old = retired;
    }
    return old;
}

void StagedFolder::removeLeftovers(const QString& folder)
{
    const QString target = resolvedFolder(folder);
    const QString retired = retiredPath(target);
    // Restoring comes before deleting: after a stop between the two renames, the retired folder is
    // the only copy of the old version.
    if (!existsUnfollowed(target) && existsUnfollowed(retired))
        renameOrThrow(retired, target);
    removeOrThrow(retired);
    removeOrThrow(stagingPath(target));
}

bool StagedFolder::removeLeftoversIfUnlocked(const QString& folder, const QString& repository)
{
    const QString target = resolvedFolder(folder);
    // With nothing to clean up, the lock is not taken at all.
    if (!existsUnfollowed(stagingPath(target)) && !existsUnfollowed(retiredPath(target)))
        return true;
    try {
        const DownloadLock lock(folder, repository);
        removeLeftovers(target);
        return true;
    } catch (const ModelDownloadError& error) {
        qCWarning(lcEmbeddedModel) << "Left the unfinished download of" << repository << "in place:" << error.message();
        return false;
    }
}

} // namespace qm
