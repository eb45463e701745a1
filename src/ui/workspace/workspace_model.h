#pragma once

#include "agent/agent_session.h"
#include "ui/workspace/diff_rows_model.h"
#include "ui/workspace/tab_list_model.h"
#include "ui/workspace/tab_strip.h"
#include "ui/workspace/watched_value.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>

#include <memory>
#include <optional>

namespace qm {

// The workspace pane's state: its tabs, which one is shown, the rows of the shown change, and
// the decisions taken from diff tabs. The main window binds `activeSession` and `openedFileUrl`
// to the application state; both are acted on when they change, never for the value a binding
// first writes. GUI thread only.
class WorkspaceModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(qm::AgentSession* activeSession READ activeSession WRITE setActiveSession NOTIFY activeSessionChanged)
    Q_PROPERTY(QUrl openedFileUrl READ openedFileUrl WRITE setOpenedFileUrl NOTIFY openedFileUrlChanged)
    Q_PROPERTY(qm::TabListModel* tabs READ tabs CONSTANT)
    Q_PROPERTY(bool hasTabs READ hasTabs NOTIFY tabsChanged)
    Q_PROPERTY(ContentKind activeKind READ activeKind NOTIFY activeTabChanged)
    Q_PROPERTY(QString activeTabId READ activeTabIdText NOTIFY activeTabChanged)
    Q_PROPERTY(QUrl activeUrl READ activeUrl NOTIFY activeTabChanged)
    // The path of the shown change exactly as the tool call gave it.
    Q_PROPERTY(QString activeDiffPath READ activeDiffPath NOTIFY activeTabChanged)
    Q_PROPERTY(qm::DiffRowsModel* diffRows READ diffRows CONSTANT)

public:
    // What the content area shows.
    enum class ContentKind { Placeholder, File, Diff };
    Q_ENUM(ContentKind)

    explicit WorkspaceModel(QObject* parent = nullptr);
    ~WorkspaceModel() override;

    AgentSession* activeSession() const { return m_session; }
    // Another active session (or none): its pending list is watched from now on, and when it
    // differs from the last one seen the tabs follow it.
    void setActiveSession(AgentSession* session);
    const QUrl& openedFileUrl() const { return m_openedFileUrl.value(); }
    // A change to a file opens or focuses its tab.
    void setOpenedFileUrl(const QUrl& url);
    // A file the user picked in the sidebar: opens or focuses its tab even when it is the file
    // already opened (its tab may have been closed since).
    Q_INVOKABLE void openPickedFile(const QUrl& url);

    TabListModel* tabs() const { return m_tabList.get(); }
    bool hasTabs() const { return !m_strip.tabs().empty(); }
    const TabStrip& strip() const { return m_strip; }
    ContentKind activeKind() const;
    QString activeTabIdText() const;
    QUrl activeUrl() const;
    // The active diff's path as its bar shows it, control characters made visible.
    QString activeDiffPath() const;
    DiffRowsModel* diffRows() const { return m_diffRows.get(); }

    void selectTab(const QUuid& id);
    void closeTab(const QUuid& id);
    // Approves or denies the pending request of a diff tab. When it is no longer pending (or
    // there is no session), nothing is decided and every diff tab becomes a view tab.
    void acceptDiff(const QUuid& tabId);
    void rejectDiff(const QUuid& tabId);

    // For the views: the same, by the tab id text, run after the current event so the view that
    // asked may go away safely.
    Q_INVOKABLE void requestSelect(const QString& tabId);
    Q_INVOKABLE void requestClose(const QString& tabId);
    Q_INVOKABLE void requestAccept(const QString& tabId);
    Q_INVOKABLE void requestReject(const QString& tabId);

signals:
    void activeSessionChanged();
    void openedFileUrlChanged();
    void tabsChanged();
    void activeTabChanged();

private:
    void onPendingApprovalsChanged();
    // Runs a change of the strip and announces what it changed.
    template <typename Change>
    void changeStrip(Change change);
    void decide(const QUuid& tabId, bool approve);
    void runLater(const QString& tabId, void (WorkspaceModel::*operation)(const QUuid&));

    TabStrip m_strip;
    std::unique_ptr<TabListModel> m_tabList;
    std::unique_ptr<DiffRowsModel> m_diffRows;
    std::optional<QUuid> m_diffRowsTabId; // the diff tab whose rows diffRows holds

    QPointer<AgentSession> m_session;
    QMetaObject::Connection m_pendingConnection;
    // The pending list last acted on, by ids in order; none without a session.
    WatchedValue<std::optional<QList<QUuid>>> m_pendingIds;
    WatchedValue<QUrl> m_openedFileUrl;

    // What the views were last told.
    std::optional<QUuid> m_shownTabId;
    TabMode::Kind m_shownKind = TabMode::Kind::view;
    bool m_hadTabs = false;
};

} // namespace qm
