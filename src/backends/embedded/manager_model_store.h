#pragma once

#include "backends/embedded/on_device_model_store.h"
#include "platform/cancellation.h"

#include <QPointer>

#include <memory>

namespace qm {

class EmbeddedModelManager;
class GuiExecutor;

// The on-device model manager as the embedded backend's store. The manager lives on the GUI
// thread, so every call hops there (at once when already on it) and waits for the answer. Once
// the manager is gone, the store is closed or the application quits, nothing counts as
// downloaded and loads fail.
class ManagerModelStore final : public OnDeviceModelStore {
public:
    ManagerModelStore(EmbeddedModelManager& manager, std::shared_ptr<GuiExecutor> gui);

    bool isDownloaded(const QString& repository) const override;
    QString snapshotFolder(const QString& repository) const override;
    void setLoadedModelRepo(const QString& repository) override;
    void close() override;

private:
    QPointer<EmbeddedModelManager> m_manager; // read on the GUI thread only
    std::shared_ptr<GuiExecutor> m_gui;
    CancellationToken m_closed; // aborts waiting hops
};

} // namespace qm
