/*
 * Chooses the session store for a run: the one on disk if it can be locked and opened, otherwise
 * one in memory, while a cancelled first open yields none. The lock is taken before the store is
 * opened or moved and is handed to the opened store at the end, so files are not set aside while
 * another instance holds them. Reasons for a fallback travel as text into both the log and the
 * user's notices.
 */
#include "model/model_container.h"

#include "platform/app_paths.h"
#include "platform/logging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

namespace qm {

namespace {

// Either `lock` is held and `failure` is empty, or `lock` is null and `failure` says why, as a
// phrase that fits into the notice of inMemory().
struct LockAttempt {
    std::unique_ptr<QLockFile> lock;
    QString failure;
};

// The lock beside the store that keeps a second instance off it. Never considered stale by age:
// only a lock whose process has gone counts as stale.
LockAttempt lockStore(const QString& storePath)
{
    if (storePath.isEmpty())
        return {nullptr, QStringLiteral("there is no data folder")};
    const QString folder = QFileInfo(storePath).absolutePath();
    if (!QDir().mkpath(folder))
        return {nullptr, QStringLiteral("the folder %1 could not be created").arg(folder)};
    const QString lockPath = storePath + QStringLiteral(".lock");
    if (isNonRegularFile(lockPath)) // QLockFile would wait for ever reading a FIFO
        return {nullptr, QStringLiteral("%1 is not a regular file").arg(QFileInfo(lockPath).fileName())};
    auto lock = std::make_unique<QLockFile>(lockPath);
    lock->setStaleLockTime(0);
    // A timeout of 0 tries without waiting, so a second instance gets its answer at once instead
    // of hanging at startup.
    if (lock->tryLock(0))
        return {std::move(lock), {}};
    switch (lock->error()) {
    case QLockFile::LockFailedError:
        return {nullptr, QStringLiteral("the session store is in use by another instance of Quillmoor")};
    case QLockFile::PermissionError:
        return {nullptr, QStringLiteral("the lock file beside the session store cannot be created (permission denied)")};
    default:
        return {nullptr, QStringLiteral("the lock file beside the session store cannot be created")};
    }
}

// Moves the store and its side files aside with one time suffix; returns the new names.
QStringList moveAside(const QString& storePath)
{
    // Taken once before the loop, so the files share a suffix even if the second changes
    // meanwhile, for example sessions.store-wal.corrupt-1700000000.
    const QString suffix = QStringLiteral(".corrupt-") + QString::number(QDateTime::currentSecsSinceEpoch());
    QStringList moved;
    // The store comes first so that its new name leads the list; the caller's notice quotes the
    // first entry.
    for (const QString& path : {storePath, storePath + QStringLiteral("-wal"), storePath + QStringLiteral("-shm")}) {
        if (!QFileInfo::exists(path))
            continue;
        const QString target = path + suffix;
        if (QFile::rename(path, target)) {
            qCWarning(lcStore) << "Moved" << path << "aside to" << target;
            moved << target;
        } else {
            // A failed move, for instance because the target exists, is logged and the loop goes
            // on with the next file.
            qCWarning(lcStore) << "Could not move" << path << "aside to" << target;
        }
    }
    return moved;
}

// The reason lands in the middle of a sentence, so it must be a phrase without a closing full
// stop. Earlier notices stay in front.
ModelContainer inMemory(const QString& reason, QStringList notices)
{
    qCWarning(lcStore).noquote() << "Using an in-memory session store for this run:" << reason;
    notices << QStringLiteral("Conversations from this run will not be kept: %1.").arg(reason);
    return {SessionStore::openInMemory(), notices};
}

} // namespace

QString sessionStorePath()
{
    return AppPaths::dataPath(QStringLiteral("sessions.store"));
}

ModelContainer makeModelContainer(const QString& storePath, const SessionStore::Options& options)
{
    LockAttempt attempt = lockStore(storePath);
    if (!attempt.lock)
        return inMemory(attempt.failure, {});

    auto opened = SessionStore::open(storePath, options);
    QStringList notices;
    if (const auto* failure = std::get_if<StoreOpenFailure>(&opened)) {
        // Stopped: whatever was found stays as it is, to be checked again next time.
        if (options.cancelCheck.isCancelled())
            return {};
        // Has to come before moveAside(): a store that could not be reached may be intact, so it
        // keeps its name.
        if (failure->kind == StoreOpenFailure::Kind::unavailable)
            return inMemory(QStringLiteral("the session store could not be opened (%1)").arg(failure->reason), {});
        qCWarning(lcStore).noquote() << "The session store is unusable:" << failure->reason;
        const QStringList moved = moveAside(storePath);
        if (!moved.isEmpty()) {
            notices << QStringLiteral("The session store could not be read (%1). It was set aside as %2 and a new store "
                                      "was started.")
                           .arg(failure->reason, QFileInfo(moved.first()).fileName());
        }
        // This replaces the object `failure` points to, so its reason must be used before this
        // line.
        opened = SessionStore::open(storePath, options);
        // Passing `notices` on keeps the message about the moved store beside the one about the
        // in-memory run.
        if (const auto* retry = std::get_if<StoreOpenFailure>(&opened))
            return inMemory(QStringLiteral("the session store could not be opened (%1)").arg(retry->reason), notices);
    }
    auto store = std::move(std::get<std::unique_ptr<SessionStore>>(opened));
    // Without this handover the lock would be released when `attempt` is destroyed on return, and
    // another instance could take the same store.
    store->holdLock(std::move(attempt.lock));
    return {std::move(store), notices};
}

} // namespace qm
