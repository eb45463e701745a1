#pragma once

#include "model/tool_types.h"
#include "model/workspace_types.h"

#include <QList>
#include <QSet>
#include <QUrl>
#include <QUuid>

#include <optional>
#include <vector>

namespace qm {

// The node the workspace makes for a file it shows: a new id, the URL's last path component as
// its name, never a folder, no language, children or git status.
FileNode workspaceFileNode(const QUrl& url);

// The file a pending change names: an absolute path as it stands, a relative one under the
// session's project folder as the tools resolve it; "." and ".." are folded.
QUrl pendingChangeFileUrl(const QString& path, const QString& projectRoot);

// True when two tabs show the same file: their path texts are equal (no case folding, links
// are not resolved).
bool sameFile(const FileNode& a, const FileNode& b);

// The workspace's tabs and which one is active. View tabs come from picked files, diff tabs
// from pending changes; tabs are replaced whole, never changed in place. A plain value.
class TabStrip final {
public:
    const std::vector<WorkspaceTab>& tabs() const { return m_tabs; }
    const std::optional<QUuid>& activeTabId() const { return m_activeTabId; }
    // The first tab whose id is the active id; none when there is no such tab.
    const WorkspaceTab* activeTab() const;
    // The position of the first tab with this id.
    std::optional<std::size_t> indexOf(const QUuid& id) const;

    // Makes the tab with this id active (a click on it).
    void select(const QUuid& id);
    // Focuses the first tab of that file, view or diff; otherwise appends a new active view tab.
    void openFileTab(const QUrl& url);
    // Removes every tab of the change's file (an earlier tab of the same request included) and
    // appends the request's diff tab as the active tab.
    void openDiffTab(const DiffPayload& payload, const QUuid& requestId, const QUrl& fileUrl);
    // Turns every diff tab whose id is not pending into a view tab of the same file, in place,
    // keeping it active when it was.
    void syncDiffTabs(const QSet<QUuid>& pendingIds);
    // Removes the tab; when it was active, the rightmost remaining tab becomes active.
    void closeTab(QUuid id); // by value: callers may pass the id of a tab it removes
    // A new pending list of the active session (none counts as empty): a diff tab (anew, at the
    // right end) for each request carrying a change, in order; then every other diff tab turns
    // into a view tab. Relative paths resolve under `projectRoot`.
    void pendingApprovalsChanged(const QList<ToolApprovalRequest>& requests, const QString& projectRoot);

private:
    std::vector<WorkspaceTab> m_tabs;
    std::optional<QUuid> m_activeTabId;
};

} // namespace qm
