/*
 * Checks the order, kind and active mark of the tabs in a TabStrip after files are opened, picked
 * or closed and after the list of pending approvals changes. The table cases each run their steps
 * on a new, empty strip and compare its text form with an expected string such as "b ~a*". The
 * approval requests they pass in keep their ids for the length of a case, so the same change can
 * be handed over twice. The tests after the table look at what that text can't show: tab ids, full
 * urls, an active id without a tab, and how a change's path becomes a file url.
 */
#include "ui/workspace/tab_strip.h"
#include "../tab_text.h"

#include <gtest/gtest.h>

#include <QHash>

#include <functional>

namespace qmtest {
namespace {

using namespace qm;

// Tabs as text, left to right: the file name, "~" before a diff tab, "*" after the active one.
QString describe(const TabStrip& strip)
{
    QStringList parts;
    for (const WorkspaceTab& tab : strip.tabs()) {
        QString part = tab.fileNode.name;
        if (tab.mode.kind == TabMode::Kind::diff)
            part.prepend(QLatin1Char('~'));
        if (strip.activeTabId() == tab.id)
            part.append(QLatin1Char('*'));
        parts << part;
    }
    return parts.join(QLatin1Char(' '));
}

const QString kRoot = QStringLiteral("/home/u/proj");

QUrl fileUrl(const QString& name)
{
    // The name may hold folders, as in "src/x.txt", which gives /home/u/proj/src/x.txt. The tests
    // here create none of these files; only the path text counts.
    return QUrl::fromLocalFile(kRoot + QLatin1Char('/') + name);
}

// Requests by name, made once per test so the same name keeps its id.
class Requests {
public:
    // A pending write of `path` (as the tool call gives it) named `name`.
    ToolApprovalRequest change(const QString& name, const QString& path)
    {
        ToolApprovalRequest& request = request_(name);
        request.diffPreview = DiffPayload{path, QStringLiteral("old\n"), QStringLiteral("new\n")};
        return request;
    }
    // A pending shell command named `name`: no change to show.
    ToolApprovalRequest command(const QString& name) { return request_(name); }

private:
    ToolApprovalRequest& request_(const QString& name)
    {
        // Looking up a new name inserts a default request, which gets its id below. A later
        // insertion may move the entries, so this reference must not be kept; change() and
        // command() therefore hand out copies. A name first used with change() would still carry
        // its diff when asked for with command(), so the cases use separate names.
        ToolApprovalRequest& request = m_byName[name];
        if (request.id.isNull())
            request.id = QUuid::createUuid();
        return request;
    }
    QHash<QString, ToolApprovalRequest> m_byName;
};

using Steps = std::function<void(TabStrip&, Requests&)>;

struct TabCase {
    const char* name;
    Steps steps;
    const char* expected;
};

void open(TabStrip& strip, const char* name)
{
    // The strip may append a tab or focus one that is already there, so a case can call this twice
    // with the same name.
    strip.openFileTab(fileUrl(QString::fromUtf8(name)));
}

void selectNamed(TabStrip& strip, const char* name)
{
    // An unknown name changes nothing, and the case then fails on its expected text. Names are
    // compared without their folder, so "src/x.txt" is found as "x.txt"; with two equal names the
    // rightmost tab ends selected.
    for (const WorkspaceTab& tab : strip.tabs()) {
        if (tab.fileNode.name == QLatin1String(name))
            strip.select(tab.id);
    }
}

void closeNamed(TabStrip& strip, const char* name)
{
    for (const WorkspaceTab& tab : strip.tabs()) {
        if (tab.fileNode.name == QLatin1String(name)) {
            strip.closeTab(tab.id);
            // Leaving at once keeps the loop from walking on through a list that closeTab may have
            // changed. Of several tabs with the same name, only the leftmost is closed.
            return;
        }
    }
}

class TabStripCases : public ::testing::TestWithParam<TabCase> {};

TEST_P(TabStripCases, LeavesTheTabsAsExpected)
{
    TabStrip strip;
    Requests requests;
    GetParam().steps(strip, requests);
    // An empty strip joins to a null QString, which compares equal to the empty expected text, so
    // "" means that no tab is left.
    EXPECT_EQ(describe(strip), QString::fromUtf8(GetParam().expected));
}

const TabCase kTabCases[] = {
    {"a picked file is appended and active", [](TabStrip& s, Requests&) { open(s, "a"); open(s, "b"); }, "a b*"},
    {"picking an open file focuses it where it stands",
     [](TabStrip& s, Requests&) { open(s, "a"); open(s, "b"); open(s, "a"); }, "a* b"},
    {"picking a file whose change is pending focuses the diff tab",
     [](TabStrip& s, Requests& r) {
         open(s, "b");
         s.pendingApprovalsChanged({r.change("w", fileUrl("a").toLocalFile())}, kRoot);
         // The new diff tab is already active here, so the first tab is selected to make the last
         // step count: "b ~a*" becomes "b* ~a", and opening a must bring the focus back to the
         // diff tab without adding a view tab.
         s.select(s.tabs().front().id);
         open(s, "a");
     },
     "b ~a*"},
    {"a change replaces the view tab of its file at the right end",
     [](TabStrip& s, Requests& r) {
         open(s, "a");
         open(s, "b");
         // From "a b*" the view tab of a goes away and its diff tab is added after b, so one file
         // never shows twice here.
         s.pendingApprovalsChanged({r.change("w", fileUrl("a").toLocalFile())}, kRoot);
     },
     "b ~a*"},
    {"a decided change becomes a view tab where it stands",
     [](TabStrip& s, Requests& r) {
         open(s, "a");
         open(s, "b");
         s.pendingApprovalsChanged({r.change("w", fileUrl("a").toLocalFile())}, kRoot);
         // An empty list means that the change was decided, whichever way. The tab keeps its place
         // and its active mark and loses only the "~".
         s.pendingApprovalsChanged({}, kRoot);
     },
     "b a*"},
    {"a stale diff tab that was not active stays inactive",
     [](TabStrip& s, Requests& r) {
         s.pendingApprovalsChanged({r.change("w", fileUrl("a").toLocalFile())}, kRoot);
         open(s, "b");
         // Opening b gave "~a b*". The diff tab then turns into a view tab without taking the
         // focus from b.
         s.pendingApprovalsChanged({}, kRoot);
     },
     "a b*"},
    {"every change of the pending list places a pending diff tab anew",
     [](TabStrip& s, Requests& r) {
         s.pendingApprovalsChanged({r.change("w", fileUrl("a").toLocalFile())}, kRoot);
         open(s, "b");
         // The same "w" request comes again with a command beside it. The command opens no tab,
         // but the call still moves the diff tab from "~a b*" to the right end and activates it.
         s.pendingApprovalsChanged({r.change("w", fileUrl("a").toLocalFile()), r.command("sh")}, kRoot);
     },
     "b ~a*"},
    {"a shell command opens no tab", [](TabStrip& s, Requests& r) { s.pendingApprovalsChanged({r.command("sh")}, kRoot); }, ""},
    {"of several changes the last one ends active",
     [](TabStrip& s, Requests& r) {
         s.pendingApprovalsChanged({r.change("w1", fileUrl("a").toLocalFile()), r.change("w2", fileUrl("b").toLocalFile())},
                                   kRoot);
     },
     "~a ~b*"},
    {"a relative path names the file under the project folder",
     [](TabStrip& s, Requests& r) {
         open(s, "src/x.txt");
         open(s, "b");
         // The "./" has to be cleaned away and the project folder put in front before the path
         // equals that of the open view tab. Otherwise x.txt would stay open beside its diff.
         s.pendingApprovalsChanged({r.change("w", QStringLiteral("./src/x.txt"))}, kRoot);
     },
     "b ~x.txt*"},
    {"closing the active tab activates the rightmost one",
     [](TabStrip& s, Requests&) {
         open(s, "a");
         open(s, "b");
         open(s, "c");
         // With a active in "a* b c", its right neighbour is b but the rightmost tab is c, so the
         // result tells the two rules apart.
         selectNamed(s, "a");
         closeNamed(s, "a");
     },
     "b c*"},
    {"closing an inactive tab keeps the active one",
     [](TabStrip& s, Requests&) {
         open(s, "a");
         open(s, "b");
         open(s, "c");
         selectNamed(s, "b");
         closeNamed(s, "c");
     },
     "a b*"},
    {"closing the last tab leaves none active", [](TabStrip& s, Requests&) { open(s, "a"); closeNamed(s, "a"); }, ""},
    {"a closed diff tab comes back with the next change of the pending list",
     [](TabStrip& s, Requests& r) {
         s.pendingApprovalsChanged({r.change("w", fileUrl("a").toLocalFile())}, kRoot);
         // Closing the tab does not decide the request, which is still in the next list and so
         // gets a tab again.
         closeNamed(s, "a");
         open(s, "b");
         s.pendingApprovalsChanged({r.change("w", fileUrl("a").toLocalFile()), r.command("sh")}, kRoot);
     },
     "b ~a*"},
};

// googletest needs the names that caseName returns to be unique and made of letters, digits and
// underscores only, while the names in the table contain spaces.
INSTANTIATE_TEST_SUITE_P(Tabs, TabStripCases, ::testing::ValuesIn(kTabCases), caseName<TabCase>);

TEST(TabStrip, DecidedDiffTabGetsANewIdAndKeepsItsFile)
{
    TabStrip strip;
    Requests requests;
    const ToolApprovalRequest write = requests.change(QStringLiteral("w"), QStringLiteral("a"));
    strip.pendingApprovalsChanged({write}, kRoot);
    ASSERT_EQ(strip.tabs().size(), 1u);
    // A diff tab carries the id of its request, which ties the tab to the change it shows.
    EXPECT_EQ(strip.tabs()[0].id, write.id);
    const QUrl url = strip.tabs()[0].fileNode.url;
    EXPECT_EQ(url, fileUrl(QStringLiteral("a")));

    strip.pendingApprovalsChanged({}, kRoot);
    ASSERT_EQ(strip.tabs().size(), 1u);
    // The view tab must not answer to the id of a request that is already decided.
    EXPECT_NE(strip.tabs()[0].id, write.id);
    EXPECT_EQ(strip.tabs()[0].fileNode.url, url);
    EXPECT_EQ(strip.tabs()[0].mode.kind, TabMode::Kind::view);
    // The active id has to follow the change of id, or the strip would point at a tab that no
    // longer exists.
    EXPECT_EQ(strip.activeTabId(), strip.tabs()[0].id);
}

TEST(TabStrip, ActiveIdMatchingNoTabShowsNoContent)
{
    TabStrip strip;
    strip.openFileTab(fileUrl(QStringLiteral("a")));
    // The strip takes an id that matches no tab, so callers of activeTab() must expect null even
    // while tabs are open.
    strip.select(QUuid::createUuid());
    EXPECT_EQ(strip.activeTab(), nullptr);
    EXPECT_EQ(strip.tabs().size(), 1u);
}

TEST(TabStrip, SameFileMeansEqualPathText)
{
    TabStrip strip;
    strip.openFileTab(QUrl::fromLocalFile(QStringLiteral("/p/A.txt")));
    // The two paths differ only in the case of one letter and count as two files, whatever the
    // file system would say.
    strip.openFileTab(QUrl::fromLocalFile(QStringLiteral("/p/a.txt")));
    EXPECT_EQ(strip.tabs().size(), 2u);
}

TEST(TabStrip, PendingChangePathsResolveAsTheToolsResolveThem)
{
    // The path as a tool call gives it, the project folder, and the local file expected from both.
    // An absolute path ignores the folder, a slash at the folder's end is not doubled, and
    // "src/../x.txt" collapses to "x.txt".
    struct Case {
        QString path;
        QString root;
        QString file;
    };
    const Case cases[] = {
        {QStringLiteral("/abs/x.txt"), QStringLiteral("/p"), QStringLiteral("/abs/x.txt")},
        {QStringLiteral("x.txt"), QStringLiteral("/p"), QStringLiteral("/p/x.txt")},
        {QStringLiteral("x.txt"), QStringLiteral("/p/"), QStringLiteral("/p/x.txt")},
        {QStringLiteral("src/../x.txt"), QStringLiteral("/p"), QStringLiteral("/p/x.txt")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pendingChangeFileUrl(c.path, c.root).toLocalFile(), c.file) << c.path.toStdString();
}

} // namespace
} // namespace qmtest
