#pragma once

#include "platform/cancellation.h"

#include <QString>

namespace qm {

// Keeps a model folder from being swapped for its next version while a load reads it: a load
// holds the folder shared, a download's swap holds it exclusively (an advisory flock on the
// folder itself, so other processes take part too). A load therefore reads every file (config,
// tokenizer, weights) from one version. Deleting the folder holds it exclusively too, without
// waiting: a folder a load is reading is not deleted. Move-less; released when destroyed.
class ModelFolderLock final {
public:
    enum class Use { reading, swapping, removing };
    // Asks for the lock without waiting for another holder.
    struct NoWait {};

    // Waits while the other use holds the folder; a cancelled token ends the wait with
    // CancelledError (a swap waiting for a load that waits for the GUI thread must not hold up a
    // stop). The lock is on the folder that is at the path once it is held (a folder swapped
    // meanwhile is let go and the new one locked). A path that cannot be opened as a folder is
    // not locked: there is nothing to keep whole, and the reader fails on its own.
    ModelFolderLock(const QString& folder, Use use, const CancellationToken& cancel = CancellationToken());
    // Takes the lock only when nobody holds it in the way; busy() says whether someone did.
    ModelFolderLock(const QString& folder, Use use, NoWait);
    ~ModelFolderLock();
    ModelFolderLock(const ModelFolderLock&) = delete;
    ModelFolderLock& operator=(const ModelFolderLock&) = delete;

    bool isHeld() const { return m_fd >= 0; }
    // Another holder kept a NoWait lock from being taken.
    bool busy() const { return m_busy; }

private:
    void acquire(const QString& folder, Use use, const CancellationToken* cancel);

    int m_fd = -1;
    bool m_busy = false;
};

} // namespace qm
