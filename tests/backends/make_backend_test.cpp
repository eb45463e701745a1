#include "backends/make_backend.h"
#include "backends/ollama_backend.h"
#include "backends/serve_error.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Kind = DiscoveredBackend::Kind;

TEST(MakeBackendTest, IdentityAddressAndToken)
{
    struct Case {
        Kind kind;
        const char* host;
        int port;
        const char* id;
        const char* displayName;
        const char* baseURL;
        bool getsToken;
    };
    const Case cases[] = {
        {Kind::manual, "10.0.0.5", 8080, "serve-10.0.0.5-8080", "10.0.0.5:8080", "http://10.0.0.5:8080", true},
        {Kind::lmStudio, "localhost", 1234, "serve-localhost-1234", "LM Studio", "http://localhost:1234", false},
        {Kind::sablewrenServe, "192.168.1.10", 8080, "serve-192.168.1.10-8080", "Sablewren Serve",
         "http://192.168.1.10:8080", false},
        {Kind::manual, "::1", 9000, "serve-::1-9000", "::1:9000", "http://[::1]:9000", true},
    };
    for (const Case& c : cases) {
        const auto backend = makeBackend(DiscoveredBackend::make(c.kind, c.host, c.port, false), QString("tok"));
        const auto* serve = dynamic_cast<const ServeBackend*>(backend.get());
        ASSERT_TRUE(serve) << c.id;
        EXPECT_EQ(serve->id(), c.id);
        EXPECT_EQ(serve->displayName(), c.displayName) << c.id;
        EXPECT_EQ(serve->baseURL(), QUrl(c.baseURL)) << c.id;
        EXPECT_EQ(serve->authToken().has_value(), c.getsToken) << c.id;
        EXPECT_TRUE(serve->supportsNativeToolCalling());
    }
}

TEST(MakeBackendTest, OllamaGetsItsOwnIdentityAndNoToken)
{
    const auto backend = makeBackend(DiscoveredBackend::make(Kind::ollama, "localhost", 11434, true), QString("tok"));
    const auto* ollama = dynamic_cast<const OllamaBackend*>(backend.get());
    ASSERT_TRUE(ollama);
    EXPECT_EQ(ollama->id(), "ollama-localhost-11434");
    EXPECT_EQ(ollama->displayName(), "Ollama");
    EXPECT_FALSE(ollama->serve().authToken());
    EXPECT_EQ(ollama->serve().baseURL(), QUrl("http://localhost:11434"));
}

TEST(MakeBackendTest, InvalidAddressFailsWithoutABackend)
{
    for (const auto& [host, port] : std::vector<std::pair<QString, int>>{{"bad host", 80}, {"", 80}, {"h", 70000},
                                                                         {"h", -1}, {"a/b", 80}}) {
        for (const Kind kind : {Kind::manual, Kind::ollama}) {
            EXPECT_THROW(makeBackend(DiscoveredBackend::make(kind, host, port, false), std::nullopt),
                         InvalidServerAddress)
                << host.toStdString() << ":" << port;
        }
    }
}

} // namespace
} // namespace qm
