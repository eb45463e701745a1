/*
 * Turns a session's pending approvals, opened files and the views' requests into changes of one
 * tab strip. Each change to the strip goes through changeStrip(), which runs it, refreshes the tab
 * list and the diff rows, and only then emits the signals whose values moved. A decision on a diff
 * goes the other way: it is handed to the session, and the tabs follow when the session announces
 * its new pending list. The request methods put their work on the event loop, while the other
 * methods act at once.
 */
#include "ui/workspace/workspace_model.h"

#include "agent/agent_session.h"
#include "ui/visible_controls.h"

namespace qm {
namespace {

// No session gives no value and a session with nothing pending gives an empty list, so going from
// one to the other still counts as a change.
std::optional<QList<QUuid>> pendingIdsOf(const AgentSession* session)
{
    if (!session)
        return std::nullopt;
    QList<QUuid> ids;
    for (const ToolApprovalRequest& request : session->pendingApprovals())
        ids.append(request.id);
    return ids;
}

} // namespace

WorkspaceModel::WorkspaceModel(QObject* parent)
    : QObject(parent)
    , m_tabList(std::make_unique<TabListModel>())
    , m_diffRows(std::make_unique<DiffRowsModel>())
{
}

WorkspaceModel::~WorkspaceModel() = default;

void WorkspaceModel::setActiveSession(AgentSession* session)
{
    if (session != m_session) {
        disconnect(m_pendingConnection);
        m_session = session;
        if (session) {
            m_pendingConnection = connect(session, &AgentSession::pendingApprovalsChanged, this,
                                          &WorkspaceModel::onPendingApprovalsChanged);
        }
        emit activeSessionChanged();
    }
    // Runs for an unchanged session too: a destroyed one has already made m_session null, and a
    // null written after that must still bring the pending ids up to date.
    onPendingApprovalsChanged();
}

void WorkspaceModel::onPendingApprovalsChanged()
{
    // Ids are compared in order. After [A], the list [A, B] goes on to the strip, while a second
    // signal with [A, B] stops here.
    if (m_pendingIds.set(pendingIdsOf(m_session)) != WatchedValue<std::optional<QList<QUuid>>>::Update::changed)
        return;
    const QList<ToolApprovalRequest> requests = m_session ? m_session->pendingApprovals() : QList<ToolApprovalRequest>();
    const QString projectRoot = m_session ? m_session->projectPath() : QString();
    changeStrip([&] { m_strip.pendingApprovalsChanged(requests, projectRoot); });
}

void WorkspaceModel::setOpenedFileUrl(const QUrl& url)
{
    // There are three outcomes: an equal url ends here, the first one is announced but opens no
    // tab, and a later one also opens a tab unless it is empty.
    const auto update = m_openedFileUrl.set(url);
    if (update == WatchedValue<QUrl>::Update::unchanged)
        return;
    emit openedFileUrlChanged();
    if (update == WatchedValue<QUrl>::Update::changed && !url.isEmpty())
        changeStrip([&] { m_strip.openFileTab(url); });
}

void WorkspaceModel::openPickedFile(const QUrl& url)
{
    if (!url.isEmpty())
        changeStrip([&] { m_strip.openFileTab(url); });
}

WorkspaceModel::ContentKind WorkspaceModel::activeKind() const
{
    const WorkspaceTab* tab = m_strip.activeTab();
    if (!tab)
        return ContentKind::Placeholder;
    return tab->mode.kind == TabMode::Kind::diff ? ContentKind::Diff : ContentKind::File;
}

QString WorkspaceModel::activeTabIdText() const
{
    const WorkspaceTab* tab = m_strip.activeTab();
    return tab ? tab->id.toString(QUuid::WithoutBraces) : QString();
}

QUrl WorkspaceModel::activeUrl() const
{
    const WorkspaceTab* tab = m_strip.activeTab();
    return tab ? tab->fileNode.url : QUrl();
}

QString WorkspaceModel::activeDiffPath() const
{
    const WorkspaceTab* tab = m_strip.activeTab();
    return tab && tab->mode.diff ? visibleControls(tab->mode.diff->path) : QString();
}

void WorkspaceModel::selectTab(const QUuid& id)
{
    changeStrip([&] { m_strip.select(id); });
}

void WorkspaceModel::closeTab(const QUuid& id)
{
    changeStrip([&] { m_strip.closeTab(id); });
}

void WorkspaceModel::acceptDiff(const QUuid& tabId)
{
    decide(tabId, true);
}

void WorkspaceModel::rejectDiff(const QUuid& tabId)
{
    decide(tabId, false);
}

void WorkspaceModel::decide(const QUuid& tabId, bool approve)
{
    if (m_session) {
        for (const ToolApprovalRequest& request : m_session->pendingApprovals()) {
            if (request.id != tabId)
                continue;
            const ToolApprovalRequest decided = request; // the session removes it from its list
            if (approve)
                m_session->approve(decided);
            else
                m_session->deny(decided, std::nullopt);
            // Leaves at once, because the decision alters the list this loop is walking. The strip
            // is left to onPendingApprovalsChanged().
            return;
        }
    }
    changeStrip([&] { m_strip.syncDiffTabs({}); });
}

void WorkspaceModel::runLater(const QString& tabId, void (WorkspaceModel::*operation)(const QUuid&))
{
    const QUuid id(tabId);
    // The id is captured by value, so the caller's text may be gone by then. Since `this` is the
    // context object, Qt drops the queued call if the model is destroyed first.
    QMetaObject::invokeMethod(this, [this, id, operation] { (this->*operation)(id); }, Qt::QueuedConnection);
}

void WorkspaceModel::requestSelect(const QString& tabId)
{
    runLater(tabId, &WorkspaceModel::selectTab);
}

void WorkspaceModel::requestClose(const QString& tabId)
{
    runLater(tabId, &WorkspaceModel::closeTab);
}

void WorkspaceModel::requestAccept(const QString& tabId)
{
    runLater(tabId, &WorkspaceModel::acceptDiff);
}

void WorkspaceModel::requestReject(const QString& tabId)
{
    runLater(tabId, &WorkspaceModel::rejectDiff);
}

template <typename Change>
void WorkspaceModel::changeStrip(Change change)
{
    change();
    m_tabList->update(m_strip);
    const WorkspaceTab* active = m_strip.activeTab();
    // The rows of a change are computed once, when its tab is first shown.
    if (active && active->mode.diff && m_diffRowsTabId != active->id) {
        // Rows are held for one tab only: showing diff A, a file, then A again reuses them, but A,
        // B, A computes A's rows twice.
        m_diffRowsTabId = active->id;
        m_diffRows->setTexts(active->mode.diff->before, active->mode.diff->after);
    }
    const std::optional<QUuid> shownId = active ? std::optional(active->id) : std::nullopt;
    const TabMode::Kind shownKind = active ? active->mode.kind : TabMode::Kind::view;
    // The kind is compared as well, so a diff tab that becomes a view tab under the same id is
    // announced. Both values are stored before the signal, so a slot that changes the strip again
    // compares with the current state.
    if (shownId != m_shownTabId || shownKind != m_shownKind) {
        m_shownTabId = shownId;
        m_shownKind = shownKind;
        emit activeTabChanged();
    }
    if (hasTabs() != m_hadTabs) {
        m_hadTabs = hasTabs();
        emit tabsChanged();
    }
}

} // namespace qm
