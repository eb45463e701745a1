/*
 * Keeps the list of open tabs and the id of the active one. Tabs are matched by file when
 * something is opened and by id otherwise; a diff tab carries the id of its approval request,
 * which is how a new pending list finds the tabs that are still wanted.
 */
#include "ui/workspace/tab_strip.h"

#include "tools/tool_framework.h"

#include <QDir>

#include <algorithm>

namespace qm {

FileNode workspaceFileNode(const QUrl& url)
{
    FileNode node;
    node.id = QUuid::createUuid();
    node.name = url.fileName();
    node.url = url;
    return node;
}

QUrl pendingChangeFileUrl(const QString& path, const QString& projectRoot)
{
    return QUrl::fromLocalFile(QDir::cleanPath(resolveToolPath(path, projectRoot)));
}

bool sameFile(const FileNode& a, const FileNode& b)
{
    return a.url.toLocalFile() == b.url.toLocalFile();
}

const WorkspaceTab* TabStrip::activeTab() const
{
    if (!m_activeTabId)
        return nullptr;
    const std::optional<std::size_t> index = indexOf(*m_activeTabId);
    return index ? &m_tabs[*index] : nullptr;
}

std::optional<std::size_t> TabStrip::indexOf(const QUuid& id) const
{
    const auto found = std::find_if(m_tabs.begin(), m_tabs.end(), [&id](const WorkspaceTab& tab) { return tab.id == id; });
    if (found == m_tabs.end())
        return std::nullopt;
    return std::size_t(found - m_tabs.begin());
}

void TabStrip::select(const QUuid& id)
{
    // The id is not checked against the tabs; with an unknown one activeTab() returns null.
    m_activeTabId = id;
}

void TabStrip::openFileTab(const QUrl& url)
{
    FileNode node = workspaceFileNode(url);
    for (const WorkspaceTab& tab : m_tabs) {
        if (sameFile(tab.fileNode, node)) {
            m_activeTabId = tab.id;
            return;
        }
    }
    WorkspaceTab tab{QUuid::createUuid(), std::move(node), TabMode::view()};
    m_activeTabId = tab.id;
    m_tabs.push_back(std::move(tab));
}

void TabStrip::openDiffTab(const DiffPayload& payload, const QUuid& requestId, const QUrl& fileUrl)
{
    WorkspaceTab tab{requestId, workspaceFileNode(fileUrl), TabMode::diffOf(payload)};
    // Erasing by file keeps one tab per changed file: when two pending requests touch the same
    // file, the later one's tab replaces the earlier one's.
    std::erase_if(m_tabs, [&tab](const WorkspaceTab& other) { return sameFile(other.fileNode, tab.fileNode); });
    m_activeTabId = tab.id;
    m_tabs.push_back(std::move(tab));
}

void TabStrip::syncDiffTabs(const QSet<QUuid>& pendingIds)
{
    for (WorkspaceTab& tab : m_tabs) {
        if (tab.mode.kind != TabMode::Kind::diff || pendingIds.contains(tab.id))
            continue;
        WorkspaceTab view{QUuid::createUuid(), tab.fileNode, TabMode::view()};
        // Move the active id before the tab is overwritten; afterwards tab.id is already the new
        // id and the comparison would miss.
        if (m_activeTabId == tab.id)
            m_activeTabId = view.id;
        tab = std::move(view);
    }
}

void TabStrip::closeTab(QUuid id)
{
    // Erase first, so that back() below is a remaining tab. With tabs A, B, C and B active,
    // closing B activates C; closing A leaves B active.
    std::erase_if(m_tabs, [&id](const WorkspaceTab& tab) { return tab.id == id; });
    if (m_activeTabId != id)
        return;
    if (m_tabs.empty())
        m_activeTabId.reset();
    else
        m_activeTabId = m_tabs.back().id;
}

void TabStrip::pendingApprovalsChanged(const QList<ToolApprovalRequest>& requests, const QString& projectRoot)
{
    QSet<QUuid> pendingIds;
    for (const ToolApprovalRequest& request : requests) {
        // Requests without a diff count as pending too, so a diff tab with such an id stays a
        // diff.
        pendingIds.insert(request.id);
        if (request.diffPreview)
            openDiffTab(*request.diffPreview, request.id, pendingChangeFileUrl(request.diffPreview->path, projectRoot));
    }
    syncDiffTabs(pendingIds);
}

} // namespace qm
