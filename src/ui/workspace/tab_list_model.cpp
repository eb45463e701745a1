/*
 * Mirrors a tab strip into a Qt list model. update() copies the strip's tabs and active id, and
 * data() answers from that copy, so views see a change to the strip after the next update().
 */
#include "ui/workspace/tab_list_model.h"
#include "ui/visible_controls.h"

#include <algorithm>

namespace qm {

void TabListModel::update(const TabStrip& strip)
{
    const std::vector<WorkspaceTab>& tabs = strip.tabs();
    const bool sameTabs = std::equal(tabs.begin(), tabs.end(), m_tabs.begin(), m_tabs.end(),
                                     [](const WorkspaceTab& a, const WorkspaceTab& b) { return a.id == b.id; });
    if (!sameTabs) {
        beginResetModel();
        m_tabs = tabs;
        m_activeId = strip.activeTabId();
        endResetModel();
        return;
    }
    // The ids match row by row, so rows stay and their roles are read again. A diff tab that
    // syncDiffTabs() turned into a view tab has a new id and takes the reset above instead.
    m_tabs = tabs;
    m_activeId = strip.activeTabId();
    // An empty list has no last row to name in the signal.
    if (!m_tabs.empty())
        emit dataChanged(index(0), index(int(m_tabs.size()) - 1));
}

int TabListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_tabs.size());
}

QVariant TabListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const WorkspaceTab& tab = m_tabs[std::size_t(index.row())];
    switch (role) {
    case TabIdRole:
        return tab.id.toString(QUuid::WithoutBraces);
    case NameRole:
        return visibleControls(tab.fileNode.name);
    case IsDiffRole:
        return tab.mode.kind == TabMode::Kind::diff;
    case IsActiveRole:
        return m_activeId == tab.id;
    case UrlRole:
        return tab.fileNode.url;
    default:
        return {};
    }
}

QHash<int, QByteArray> TabListModel::roleNames() const
{
    return {{TabIdRole, "tabId"}, {NameRole, "name"}, {IsDiffRole, "isDiff"}, {IsActiveRole, "isActive"}, {UrlRole, "url"}};
}

} // namespace qm
