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
    options.serviceType = QStringLiteral("_quillmoor-unannounced._tcp");
    return options;
}

TEST(BackendDiscoveryTest, ProbesListAnyAnswerAndKeepIds)
{
    ScriptedHttpServer ollama([](const auto&) { return Reply::status(200, R"({"data":[]})"); });
    ScriptedHttpServer lmStudio([](const auto&) { return Reply::status(404); });
    BackendDiscoveryService service(probing({{ollama.port(), Kind::ollama}, {lmStudio.port(), Kind::lmStudio}}));
    auto stream = service.backends();
    const auto lists = test::readListsUntil(stream, [](const auto& list) { return list.size() == 2; });
    ASSERT_EQ(lists.size(), 2);
    EXPECT_EQ(test::describe(lists.last()),
              QStringList({QStringLiteral("lmStudio localhost %1 loopback").arg(lmStudio.port()),
                           QStringLiteral("ollama localhost %1 loopback").arg(ollama.port())}));
    test::expectIdsKept(lists);
    for (const ScriptedHttpServer* server : {&ollama, &lmStudio}) {
        ASSERT_EQ(server->requests().size(), 1);
        EXPECT_EQ(server->requests().first().method, "HEAD");
        EXPECT_EQ(server->requests().first().path, "/v1/models");
    }
}

TEST(BackendDiscoveryTest, SilentProbeAddsNothingAndClosingTheStreamStopsIt)
{
    ScriptedHttpServer silent([](const auto&) { return Reply().stall(); });
    ScriptedHttpServer answering([](const auto&) { return Reply::status(200); });
    {
        BackendDiscoveryService service(probing({{silent.port(), Kind::ollama}, {answering.port(), Kind::lmStudio}}, 60000ms));
        auto stream = service.backends();
        const auto lists = test::readListsUntil(stream, [](const auto& list) { return !list.isEmpty(); });
        ASSERT_EQ(lists.size(), 1);
        EXPECT_EQ(test::describe(lists.first()),
                  QStringList{QStringLiteral("lmStudio localhost %1 loopback").arg(answering.port())});
        ASSERT_TRUE(silent.waitForRequests(1));
    }
    EXPECT_TRUE(silent.waitForDisconnects(1)) << "the pending probe was not abandoned";
}

TEST(BackendDiscoveryTest, LoopbackHostTexts)
{
    for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1"})
        EXPECT_TRUE(isLoopbackHostText(host)) << host;
    for (const char* host : {"LOCALHOST", "localhost.", "::ffff:127.0.0.1", "192.168.1.10", "0:0:0:0:0:0:0:1", ""})
        EXPECT_FALSE(isLoopbackHostText(host)) << host;
}

} // namespace
} // namespace qm
