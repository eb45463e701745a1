#include "app/settings/host_port.h"

#include <gtest/gtest.h>

#include <optional>

namespace qm {
namespace {

struct HostPortCase {
    const char* name;
    QString address;
    std::optional<QString> host;
    std::optional<std::int64_t> port;
};

class ParseHostPort : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(ParseHostPort, TakesTheAddressApart)
{
    const HostPortCase& c = GetParam();
    const HostPort parsed = parseHostPort(c.address);
    EXPECT_EQ(parsed.host, c.host) << c.name;
    EXPECT_EQ(parsed.port, c.port) << c.name;
}

using std::nullopt;
const QString lan = QStringLiteral("192.168.1.10");

INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseHostPort,
    ::testing::Values(
        HostPortCase{"plain", "192.168.1.10:1234", lan, 1234},
        HostPortCase{"scheme and path dropped", "http://192.168.1.10:1234/v1/models", lan, 1234},
        HostPortCase{"only the first scheme marker counts", "a://b://h:1", QStringLiteral("b"), nullopt},
        HostPortCase{"white space and line breaks trimmed", " \t192.168.1.10:1234\n", lan, 1234},
        HostPortCase{"bracketed IPv6 keeps its brackets", "[::1]:8080", QStringLiteral("[::1]"), 8080},
        HostPortCase{"split at the last colon", "fe80::1:99", QStringLiteral("fe80::1"), 99},
        HostPortCase{"no colon: host only", "192.168.1.10", lan, nullopt},
        HostPortCase{"nothing before the colon", ":1234", nullopt, 1234},
        HostPortCase{"nothing after the colon", "192.168.1.10:", lan, nullopt},
        HostPortCase{"letter in the port", "192.168.1.10:1234x", lan, nullopt},
        HostPortCase{"empty", "", nullopt, nullopt},
        HostPortCase{"only white space", "  \n ", nullopt, nullopt},
        HostPortCase{"only a scheme", "http://", nullopt, nullopt},
        HostPortCase{"only a path", "/v1", nullopt, nullopt},
        HostPortCase{"leading plus", "h:+80", QStringLiteral("h"), 80},
        HostPortCase{"leading minus, no range test", "h:-5", QStringLiteral("h"), -5},
        HostPortCase{"out of the port range, kept", "h:70000", QStringLiteral("h"), 70000},
        HostPortCase{"lone sign", "h:+", QStringLiteral("h"), nullopt},
        HostPortCase{"two signs", "h:+-1", QStringLiteral("h"), nullopt},
        HostPortCase{"inner space", "h:12 34", QStringLiteral("h"), nullopt},
        HostPortCase{"non-ASCII digits", "h:\u0661\u0662", QStringLiteral("h"), nullopt},
        HostPortCase{"largest 64-bit value", "h:9223372036854775807", QStringLiteral("h"), INT64_MAX},
        HostPortCase{"one past the largest", "h:9223372036854775808", QStringLiteral("h"), nullopt},
        HostPortCase{"lowest 64-bit value", "h:-9223372036854775808", QStringLiteral("h"), INT64_MIN},
        HostPortCase{"one below the lowest", "h:-9223372036854775809", QStringLiteral("h"), nullopt},
        HostPortCase{"huge digit run", "h:99999999999999999999999", QStringLiteral("h"), nullopt}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        }
        return name;
    });

} // namespace
} // namespace qm

namespace qm {
namespace {

TEST(ManualConnectRequest, NeedsHostAndPortAndKeepsTheTokenAsTyped)
{
    EXPECT_EQ(manualConnectRequest("http://192.168.1.10:1234/v1", "secret"),
              (ManualConnectRequest{"192.168.1.10", 1234, QStringLiteral("secret")}));
    // Spaces are a token; an empty field is none.
    EXPECT_EQ(manualConnectRequest("h:1", "  "), (ManualConnectRequest{"h", 1, QStringLiteral("  ")}));
    EXPECT_EQ(manualConnectRequest("h:1", ""), (ManualConnectRequest{"h", 1, std::nullopt}));
    for (const char* bad : {"192.168.1.10", ":1234", "192.168.1.10:", "192.168.1.10:1234x", ""})
        EXPECT_EQ(manualConnectRequest(QString::fromUtf8(bad), "t"), std::nullopt) << bad;
}

} // namespace
} // namespace qm
