#pragma once

#include "platform/cancellation.h"

#include <QString>

namespace qm {

// How a finished staging folder takes the model folder's place.
enum class FolderSwap {
    exchange,   // one renameat2(RENAME_EXCHANGE), falling back to two renames where refused
    twoRenames, // the folder aside, then the staging folder in its place (the fallback itself)
};

// The next version of a model folder, fetched into "<folder>.download-staging" beside it (so on
// the same file system) and put in place whole: the folder is always either wholly the old or
// wholly the new one, also after a failure, a cancel or a crash. The caller holds the folder's
// DownloadLock for the object's life. A model folder that is a link to another folder is staged
// beside the folder it points to, and the link stays.
class StagedFolder final {
public:
    // Removes what an earlier run left (see removeLeftovers) and makes an empty staging folder.
    // Throws ModelDownloadError.
    explicit StagedFolder(const QString& folder);
    // Removes the staging folder unless it was committed.
    ~StagedFolder();
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;

    const QString& path() const { return m_staging; }

    // Puts the staging folder in the model folder's place in one step and removes the old folder.
    // Files of the old folder that are open or mapped stay readable. Waits while a load reads the
    // old folder (ModelFolderLock). Throws ModelDownloadError, or CancelledError when cancelled
    // while it waits, leaving the old folder in place.
    void commit(FolderSwap how = FolderSwap::exchange, const CancellationToken& cancel = CancellationToken());

    static QString stagingPath(const QString& folder);
    // Where the two-rename swap puts the old folder meanwhile.
    static QString retiredPath(const QString& folder);

    // Cleans up after a run that ended inside a download: restores a folder left aside between the
    // two renames of a swap, then removes staging and retired folders. The caller holds the lock.
    static void removeLeftovers(const QString& folder);
    // removeLeftovers under the folder's lock, when there is something to remove and no other
    // process downloads the model; false when it could not be done (the reason is logged).
    static bool removeLeftoversIfUnlocked(const QString& folder, const QString& repository);

private:
    // The swap itself; returns where the old folder now is.
    QString swapIn(FolderSwap how);

    QString m_folder;  // the model folder, a link resolved
    QString m_staging;
    bool m_committed = false;
};

} // namespace qm
