// Discovery against the real fixed ports and a real avahi-daemon. Runs only inside the private
// network namespace that run_in_netns.sh prepares (with its announced services).
#include "backends/backend_discovery.h"

#include "discovery_test_support.h"
#include "scripted_http_server.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::Reply;
using test::ScriptedHttpServer;

// Skipping in SetUp keeps the test bodies from running, so outside the namespace no fixed port is
// bound and no discovery starts.
class DiscoveryInNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv("QM_NETNS_READY") != "1")
            GTEST_SKIP() << "*** not inside the private network namespace: run through run_in_netns.sh ***";
    }
};

// Written in the form test::describe gives and already in sorted order, so it can be compared
// directly when only announced services are expected.
const QStringList kAnnounced{"sablewrenServe 127.0.0.1 8080 loopback", "sablewrenServe 192.168.1.10 8081 remote"};

TEST_F(DiscoveryInNamespaceTest, FixedPortsAreProbed)
{
    // The two servers answer differently on purpose: 200 with an empty list and 404. Both are
    // expected in the result, so a probe counts an HTTP error reply as a backend being there.
    ScriptedHttpServer ollama([](const auto&) { return Reply::status(200, R"({"data":[]})"); }, QHostAddress::LocalHost, 11434);
    ScriptedHttpServer lmStudio([](const auto&) { return Reply::status(404); }, QHostAddress::LocalHost, 1234);
    ASSERT_TRUE(ollama.isListening() && lmStudio.isListening()) << "cannot bind 11434 and 1234";

    // Browsing for a service type that nobody announces leaves the fixed ports as the only source,
    // so the list settles at exactly two entries.
    DiscoveryOptions options;
    options.serviceType = QStringLiteral("_quillmoor-unannounced._tcp");
    BackendDiscoveryService service(options);
    auto stream = service.backends();
    const auto lists = test::readListsUntil(stream, [](const auto& list) { return list.size() == 2; });
    ASSERT_FALSE(lists.isEmpty());
    EXPECT_EQ(test::describe(lists.last()),
              QStringList({"lmStudio localhost 1234 loopback", "ollama localhost 11434 loopback"}));
    test::expectIdsKept(lists);
}

TEST_F(DiscoveryInNamespaceTest, AnnouncedServicesAreResolved)
{
    // The reverse of the test above: with no probes, the entries can come only from the announced
    // services.
    DiscoveryOptions options;
    options.probes.clear();
    BackendDiscoveryService service(options);
    auto stream = service.backends();
    const auto lists = test::readListsUntil(stream, [](const auto& list) { return list.size() == 2; });
    ASSERT_FALSE(lists.isEmpty());
    EXPECT_EQ(test::describe(lists.last()), kAnnounced);
    test::expectIdsKept(lists);
}

TEST_F(DiscoveryInNamespaceTest, EverythingTogetherKeepsEachEntrysId)
{
    ScriptedHttpServer ollama([](const auto&) { return Reply::status(200); }, QHostAddress::LocalHost, 11434);
    ScriptedHttpServer lmStudio([](const auto&) { return Reply::status(200); }, QHostAddress::LocalHost, 1234);
    // Default options, so probes and announcements feed one list. Waiting for four entries covers
    // two of each, and expectIdsKept then looks at every list received on the way, not just the
    // last.
    BackendDiscoveryService service;
    auto stream = service.backends();
    const auto lists = test::readListsUntil(stream, [](const auto& list) { return list.size() == 4; });
    ASSERT_FALSE(lists.isEmpty());
    QStringList expected = kAnnounced;
    expected << "lmStudio localhost 1234 loopback"
             << "ollama localhost 11434 loopback";
    // The probed entries were appended after the announced ones, but "lmStudio" and "ollama" sort
    // before "sablewrenServe", so the list has to be sorted again to match.
    expected.sort();
    EXPECT_EQ(test::describe(lists.last()), expected);
    test::expectIdsKept(lists);
}

} // namespace
} // namespace qm
