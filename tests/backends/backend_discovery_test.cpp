/*
 * Tests discovery of model servers against scripted local HTTP servers and a scripted service
 * browse. Entries come from two sources, probes of given ports and announced services, and both
 * feed one growing list that backends() delivers as a stream of full lists. Tests read lists until
 * one meets a condition, then compare the entries and check that ids stay the same from list to
 * list. Closing the stream has to end the browse and abandon the probes still waiting.
 */
#include "backends/backend_discovery.h"

#include "discovery_test_support.h"
#include "scripted_http_server.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::Reply;
using test::ScriptedHttpServer;
using Kind = DiscoveredBackend::Kind;
using namespace std::chrono_literals;

// Probes only the given ports; the browse looks for a type nobody announces.
DiscoveryOptions probing(QList<DiscoveryProbe> probes, std::chrono::milliseconds timeout = 2000ms)
{
    DiscoveryOptions options;
    options.probes = std::move(probes);
    options.probeTimeout = timeout;
    // Keeps servers that really are announced on the local network out of the lists, which the
    // tests compare exactly.
    options.serviceType = QStringLiteral("_quillmoor-unannounced._tcp");
    return options;
}

TEST(BackendDiscoveryTest, ProbesListAnyAnswerAndKeepIds)
{
    ScriptedHttpServer ollama([](const auto&) { return Reply::status(200, R"({"data":[]})"); });
    // A 404 still proves that a server is there, so this one must be listed as well.
    ScriptedHttpServer lmStudio([](const auto&) { return Reply::status(404); });
    BackendDiscoveryService service(probing({{ollama.port(), Kind::ollama}, {lmStudio.port(), Kind::lmStudio}}));
    auto stream = service.backends();
    const auto lists = test::readListsUntil(stream, [](const auto& list) { return list.size() == 2; });
    // One list per server found: the first holds one entry, the second both.
    ASSERT_EQ(lists.size(), 2);
    EXPECT_EQ(test::describe(lists.last()),
              QStringList({QStringLiteral("lmStudio localhost %1 loopback").arg(lmStudio.port()),
                           QStringLiteral("ollama localhost %1 loopback").arg(ollama.port())}));
    test::expectIdsKept(lists);
    for (const ScriptedHttpServer* server : {&ollama, &lmStudio}) {
        ASSERT_EQ(server->requests().size(), 1);
        // Each port is asked once, and with HEAD, so no model list is transferred just to find the
        // server.
        EXPECT_EQ(server->requests().first().method, "HEAD");
        EXPECT_EQ(server->requests().first().path, "/v1/models");
    }
}

TEST(BackendDiscoveryTest, SilentProbeAddsNothingAndClosingTheStreamStopsIt)
{
    ScriptedHttpServer silent([](const auto&) { return Reply().stall(); });
    ScriptedHttpServer answering([](const auto&) { return Reply::status(200); });
    {
        // The timeout is a full minute, so the disconnect checked at the end comes from closing
        // the stream and not from the probe running out of time.
        BackendDiscoveryService service(probing({{silent.port(), Kind::ollama}, {answering.port(), Kind::lmStudio}}, 60000ms));
        auto stream = service.backends();
        const auto lists = test::readListsUntil(stream, [](const auto& list) { return !list.isEmpty(); });
        ASSERT_EQ(lists.size(), 1);
        EXPECT_EQ(test::describe(lists.first()),
                  QStringList{QStringLiteral("lmStudio localhost %1 loopback").arg(answering.port())});
        // The silent server must have received its probe before the scope ends, or there would be
        // no connection to see dropped.
        ASSERT_TRUE(silent.waitForRequests(1));
    }
    EXPECT_TRUE(silent.waitForDisconnects(1)) << "the pending probe was not abandoned";
}

// A browse the test drives: each resolve() hands a service to discovery from the calling thread.
class ScriptedBrowser final {
public:
    ServiceBrowser factory() const
    {
        // The factory captures the shared state and not this object, so it stays valid in the
        // options however long the service keeps it. The state has room for one callback and
        // therefore serves one browse at a time.
        return [state = m_state](const QString& type, const QString& domain,
                                 std::function<void(const BonjourService&)> onResolved) -> std::unique_ptr<ServiceBrowse> {
            std::lock_guard lock(state->mutex);
            state->browsed = type + u' ' + domain;
            state->report = std::move(onResolved);
            return std::make_unique<Browse>(state);
        };
    }

    void resolve(const QString& address, int port) const
    {
        std::function<void(const BonjourService&)> report;
        {
            std::lock_guard lock(m_state->mutex);
            // Copies the callback under the lock and calls it after the lock is released. Ending
            // the browse takes the same mutex, so a callback that did so while the lock was held
            // would deadlock.
            report = m_state->report;
        }
        // Null before a browse starts and after it ends; the announcement is then dropped.
        if (report)
            report({QStringLiteral("svc"), address, port});
    }

    // "type domain" of the running browse; empty when none runs.
    QString browsing() const
    {
        std::lock_guard lock(m_state->mutex);
        // The callback decides whether a browse runs, because the browsed text stays behind after
        // the browse has ended.
        return m_state->report ? m_state->browsed : QString();
    }

private:
    struct State {
        std::mutex mutex;
        QString browsed;
        std::function<void(const BonjourService&)> report;
    };
    struct Browse final : ServiceBrowse {
        explicit Browse(std::shared_ptr<State> state)
            : state(std::move(state))
        {
        }
        // Destroying the browse is how discovery stops it, and clearing the callback makes that
        // visible to browsing() and resolve().
        ~Browse() override
        {
            std::lock_guard lock(state->mutex);
            state->report = nullptr;
        }
        std::shared_ptr<State> state;
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

TEST(BackendDiscoveryTest, AnnouncedServicesAreListedOncePerHostTextAndPort)
{
    ScriptedHttpServer ollama([](const auto&) { return Reply::status(200); });
    ScriptedBrowser browser;
    DiscoveryOptions options = probing({{ollama.port(), Kind::ollama}});
    options.browser = browser.factory();
    BackendDiscoveryService service(options);
    auto stream = service.backends();
    // Waits for the probe's entry, so that the announcement of localhost below meets an entry
    // already listed.
    auto lists = test::readListsUntil(stream, [](const auto& list) { return list.size() == 1; });
    EXPECT_EQ(browser.browsing(), "_quillmoor-unannounced._tcp local.");

    const int port = ollama.port();
    browser.resolve("localhost", port); // the probe's address: the entry stays as the probe found it
    browser.resolve("127.0.0.1", port); // the same server under another host text
    browser.resolve("127.0.0.1", port); // found again
    browser.resolve("192.168.1.10", 8080);
    browser.resolve("192.168.1.10", 8081);
    browser.resolve("192.168.1.10", 8080);
    browser.resolve("::1", port);
    lists += test::readListsUntil(stream, [](const auto& list) { return list.size() == 5; });
    // One list came from the probe and one from each of the four new services; a repeat must not
    // send a list.
    ASSERT_EQ(lists.size(), 5);
    test::expectIdsKept(lists);
    EXPECT_EQ(test::describe(lists.last()), QStringList({
                                                QStringLiteral("ollama localhost %1 loopback").arg(port),
                                                QStringLiteral("sablewrenServe 127.0.0.1 %1 loopback").arg(port),
                                                QStringLiteral("sablewrenServe 192.168.1.10 8080 remote"),
                                                QStringLiteral("sablewrenServe 192.168.1.10 8081 remote"),
                                                QStringLiteral("sablewrenServe ::1 %1 loopback").arg(port),
                                            }));
    std::optional<QList<DiscoveredBackend>> extra;
    EXPECT_EQ(stream.poll(extra), Channel<QList<DiscoveredBackend>>::Poll::empty) << "a duplicate was listed";

    stream.close();
    EXPECT_TRUE(browser.browsing().isEmpty()) << "closing the stream did not end the browse";
    browser.resolve("10.0.0.1", 1); // too late: nobody listens
}

// Thousands of announcements while the reader is busy: each address is listed once, in the order
// found, and the reader finds a bounded number of lists waiting (each a fuller version of the one
// before) instead of one whole copy per announcement.
TEST(BackendDiscoveryTest, AFloodOfAnnouncementsKeepsEveryServerAndFewUnreadLists)
{
    ScriptedBrowser browser;
    DiscoveryOptions options = probing({});
    options.browser = browser.factory();
    BackendDiscoveryService service(options);
    auto stream = service.backends();
    // resolve() drops announcements while no browse runs, so the browse must have started by the
    // time backends() returns.
    ASSERT_FALSE(browser.browsing().isEmpty());

    constexpr int count = 5000;
    const auto address = [](int i) { return QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250); };
    // The second round brings only known addresses and must add nothing.
    for (int round = 0; round < 2; ++round) { // every service announced twice
        for (int i = 0; i < count; ++i)
            browser.resolve(address(i), 8080 + i % 3);
    }

    QList<QList<DiscoveredBackend>> lists;
    std::optional<QList<DiscoveredBackend>> list;
    // Nothing was read during the flood, so this loop collects just what was left waiting in the
    // stream.
    while (stream.poll(list) == Channel<QList<DiscoveredBackend>>::Poll::value)
        lists.append(*list);
    ASSERT_FALSE(lists.isEmpty());
    // Far below the 5000 additions, so unread lists must have been merged or replaced on the way.
    EXPECT_LE(lists.size(), 32);
    const QList<DiscoveredBackend>& last = lists.last();
    ASSERT_EQ(last.size(), count);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(last[i].host, address(i));
        ASSERT_EQ(last[i].port, 8080 + i % 3);
    }
    // Each list must be longer than the one before and begin with the same ids, so a reader that
    // misses lists in between loses no server.
    for (qsizetype i = 1; i < lists.size(); ++i) {
        ASSERT_GT(lists[i].size(), lists[i - 1].size());
        for (qsizetype j = 0; j < lists[i - 1].size(); ++j)
            ASSERT_EQ(lists[i][j].id, lists[i - 1][j].id) << "list " << i << " entry " << j;
    }
}

TEST(BackendDiscoveryTest, LoopbackHostTexts)
{
    // The whole 127 range counts as loopback, not just 127.0.0.1.
    for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1"})
        EXPECT_TRUE(isLoopbackHostText(host)) << host;
    // The check goes by exact text: other case, a trailing dot, the IPv4-mapped form and the long
    // form of ::1 are all refused, as is an empty host.
    for (const char* host : {"LOCALHOST", "localhost.", "::ffff:127.0.0.1", "192.168.1.10", "0:0:0:0:0:0:0:1", ""})
        EXPECT_FALSE(isLoopbackHostText(host)) << host;
}

} // namespace
} // namespace qm
