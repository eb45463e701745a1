#pragma once

#include <QString>

namespace qm {

// What the embedded backend needs of the on-device model manager: which catalog models are on
// disk, where their folders are, and which one is now in memory. Implementations are called
// from the GUI thread and from generation workers, so they are thread-safe (the manager's
// adapter hops to the GUI thread where it must).
class OnDeviceModelStore {
public:
    virtual ~OnDeviceModelStore() = default;

    // Whether the model's weights are complete on disk.
    virtual bool isDownloaded(const QString& repository) const = 0;
    // The local folder of the model (it may not exist).
    virtual QString snapshotFolder(const QString& repository) const = 0;
    // Records the model now held in memory; called after each successful load.
    virtual void setLoadedModelRepo(const QString& repository) = 0;
    // Called by a backend that is going away, before it waits for its workers: ends any wait on
    // another thread for good, so a worker never waits for a thread that waits for it.
    virtual void close() {}
};

} // namespace qm
