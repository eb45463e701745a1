#pragma once

#include "ui/workspace/tab_strip.h"

#include <QAbstractListModel>

namespace qm {

// The workspace's tabs for the tab strip, left to right. GUI thread only.
class TabListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    // NameRole is the file name as the tab shows it, control characters made visible.
    enum Role { TabIdRole = Qt::UserRole + 1, NameRole, IsDiffRole, IsActiveRole, UrlRole };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;

    // Shows the strip as it is now: the same tabs in the same order only update their roles.
    void update(const TabStrip& strip);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<WorkspaceTab> m_tabs;
    std::optional<QUuid> m_activeId;
};

} // namespace qm
