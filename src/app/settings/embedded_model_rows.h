#pragma once

#include "app/settings/memory_budget.h"
#include "backends/embedded/coding_model.h"
#include "backends/embedded/download_state.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>

namespace qm {

class EmbeddedModelManager;

// What one catalog row shows, worked out from the manager's states and the current selection.
struct EmbeddedModelRowState {
    CodingModel model;
    bool isSelected = false; // the on-device source is active and this is the manager's selected repo
    DownloadState state;     // notDownloaded when the manager holds none
    bool fitsInMemory = true;
};

EmbeddedModelRowState embeddedModelRowState(const CodingModel& model, const EmbeddedModelManager& manager,
                                            bool onDeviceSource, const MemoryBudget& memory);

// The catalog as a flat list for the Models tab: a heading item before each non-empty tier, then
// one item per model. Model items follow the manager's states and selection and the source as
// they change; the list itself is only rebuilt when the manager changes.
//
// GUI thread only.
class EmbeddedModelRows final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        IsHeadingRole = Qt::UserRole + 1,
        HeadingRole,
        RepoRole,
        DisplayNameRole,
        BlurbRole,
        SizeTextRole,
        StateRole, // "notDownloaded", "downloading", "failed" or "downloaded"
        ProgressRole,
        FailureTextRole,
        IsSelectedRole,
        FitsInMemoryRole,
        MemoryWarningRole, // the orange label's text; empty when the model fits
    };
    Q_ENUM(Role)

    EmbeddedModelRows(EmbeddedModelManager& manager, MemoryBudget memory, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Whether the on-device source is the active one (rows are selectable only then).
    void setOnDeviceSource(bool onDevice);

    // The row of a repository id, if the catalog holds it.
    std::optional<EmbeddedModelRowState> row(const QString& repository) const;

private:
    struct Item {
        QString heading;              // heading items only
        std::optional<CodingModel> model; // model items only
    };

    void rebuild();
    void refreshModelItems();

    QPointer<EmbeddedModelManager> m_manager;
    MemoryBudget m_memory;
    bool m_onDeviceSource = true;
    QList<Item> m_items;
};

} // namespace qm
