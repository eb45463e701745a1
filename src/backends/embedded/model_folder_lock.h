#pragma once

#include "platform/cancellation.h"

#include <QString>

namespace qm {

// Keeps a model folder from being swapped for its next version while a load reads it: a load
// holds the folder shared, a download's swap holds it exclusively (an advisory flock on the
// folder itself, so other processes take part too). A load therefore reads every file (config,
// tokenizer, weights) from one version. Move-less; released when destroyed.
class ModelFolderLock final {
public:
    enum class Use { reading, swapping };

    // Waits while the other use holds the folder; a cancelled token ends the wait with
    // CancelledError (a swap waiting for a load that waits for the GUI thread must not hold up a
    // stop). The lock is on the folder that is at the path once it is held (a folder swapped
    // meanwhile is let go and the new one locked). A path that cannot be opened as a folder is
    // not locked: there is nothing to keep whole, and the reader fails on its own.
    ModelFolderLock(const QString& folder, Use use, const CancellationToken& cancel = CancellationToken());
    ~ModelFolderLock();
    ModelFolderLock(const ModelFolderLock&) = delete;
    ModelFolderLock& operator=(const ModelFolderLock&) = delete;

    bool isHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace qm
