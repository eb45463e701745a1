/*
 * Checks the model-server section of the settings: connecting to a typed address, picking a
 * detected server and switching back to this computer. The tests start an application state, hand
 * it to the section and compare the section's status with the state, the settings file and the
 * credential store. Real connections go to a scripted server on the loopback address or to a port
 * that was just closed, while detected servers are fed in by the test.
 */
#include "app/app_state_fixture.h"
#include "app/settings/model_server_settings.h"
#include "app/settings/settings_texts.h"
#include "backends/scripted_http_server.h"

#include <QTcpServer>

#include <mutex>

namespace qmtest {
namespace {

using qm::test::RecordedRequest;
using qm::test::Reply;
using qm::test::ScriptedHttpServer;

// Every log message while it lives.
class LogCapture final {
public:
    // The lines are static and outlive each capture, so those of an earlier one are cleared before
    // the handler is installed.
    LogCapture()
    {
        std::lock_guard lock(mutex());
        lines().clear();
        // Qt takes a plain function pointer here, so the lambda can capture nothing and reaches
        // its storage through static functions. Messages may come from several threads, hence the
        // mutex.
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            std::lock_guard lock(mutex());
            lines().append(text);
        });
    }
    // Puts the previous handler back, so captures must end in the reverse order of their creation.
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    QString all() const
    {
        std::lock_guard lock(mutex());
        return lines().join(u'\n');
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    QtMessageHandler m_previous = nullptr;
};

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    // Port 0 lets the system pick a free port. The number is read while the probe still listens
    // and is used after it has closed.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when probe goes
}

class ServerSettingsTest : public AppStateFixture {
protected:
    void startServers()
    {
        // The flag is set before start(), and the section gets the state only after start() has
        // created it.
        realServers = true;
        start();
        section.setAppState(state.get());
    }

    ModelServerSettings section;
};

// The scripted OpenAI-compatible server: its model list, with the bearer token it was sent.
Reply modelList(const RecordedRequest&)
{
    return Reply::status(200, R"({"object":"list","data":[{"id":"coder-1","object":"model"}]})");
}

TEST_F(ServerSettingsTest, ConnectsToACustomServerThatAnswers)
{
    ScriptedHttpServer server(modelList);
    startServers();
    EXPECT_FALSE(section.showSwitchBack());
    EXPECT_EQ(section.statusState(), "idle");
    EXPECT_EQ(section.statusText(), "");

    const QString token = QStringLiteral("tok-7f3a9c");
    // The capture begins before the token is handed over, so anything logged while connecting is
    // included.
    LogCapture logs;
    // The spaces, the scheme and the path are there on purpose: the settings checked below hold
    // only the bare host and the port.
    section.connectCustom(QStringLiteral(" http://127.0.0.1:%1/v1 ").arg(server.port()), token);
    // The status changes within the call, before any reply can have been handled, so no wait is
    // needed.
    EXPECT_EQ(section.statusState(), "connecting");
    EXPECT_EQ(section.statusText(), QString::fromUtf8("Connecting\u2026"));
    EXPECT_TRUE(section.showSwitchBack());

    ASSERT_TRUE(waitFor([&] { return section.statusState() == "online"; }));
    EXPECT_EQ(section.statusText(), "Connected");
    ASSERT_EQ(state->availableModels().size(), 1);
    EXPECT_EQ(state->activeModelID(), "coder-1");
    ASSERT_FALSE(server.requests().isEmpty());
    // The very first request already carries the token; it is not held back until a server asks
    // for it.
    EXPECT_EQ(server.requests().first().header("authorization"), "Bearer " + token.toUtf8());

    // The token reaches the credential store only: never the settings file, never the log.
    EXPECT_EQ(credentials.peek(QStringLiteral("manualBackendAuthToken")), token);
    const QByteArray file = TempDir::read(settingsPath());
    EXPECT_FALSE(file.contains(token.toUtf8())) << file.toStdString();
    EXPECT_FALSE(logs.all().contains(token)) << logs.all().toStdString();
    EXPECT_EQ(savedSettings().manualBackendHost, "127.0.0.1");
    EXPECT_EQ(savedSettings().manualBackendPort, server.port());
}

TEST_F(ServerSettingsTest, ACustomServerThatRefusesEndsOffline)
{
    startServers();
    const quint16 port = closedPort();
    section.connectCustom(QStringLiteral("127.0.0.1:%1").arg(port), QString());
    ASSERT_TRUE(waitFor([&] { return section.statusState() == "offline"; }));
    // The message repeats the host and port that were tried.
    EXPECT_EQ(section.statusText(), QString::fromUtf8("Couldn\u2019t reach 127.0.0.1:%1").arg(port));
    EXPECT_TRUE(section.showSwitchBack()) << "the server stays the source";
}

TEST_F(ServerSettingsTest, AnAddressThatCannotBeParsedChangesNothingElse)
{
    // An address is saved beforehand so that an attempt to overwrite it with a bad one would show
    // in the file.
    AppSettings settings;
    settings.manualBackendHost = QStringLiteral("10.0.0.5");
    settings.manualBackendPort = 8080;
    writeSettings(settings);
    startServers();
    // The whole file is compared byte for byte, which also catches a rewrite that changes an
    // unrelated setting.
    const QByteArray before = TempDir::read(settingsPath());

    // In turn: no port, no host, an empty port, a port with a letter after it, and nothing at all.
    for (const char* address : {"192.168.1.10", ":1234", "192.168.1.10:", "192.168.1.10:1234x", ""}) {
        section.connectCustom(QString::fromUtf8(address), QStringLiteral("token"));
        EXPECT_EQ(section.statusState(), "offline") << address;
        EXPECT_EQ(section.statusText(), "Enter address as host:port, e.g. 192.168.1.10:1234") << address;
    }
    EXPECT_TRUE(state->isOnDeviceSource());
    EXPECT_FALSE(section.showSwitchBack());
    EXPECT_EQ(TempDir::read(settingsPath()), before);
    // The token came with each bad address and must not be stored when the address is turned down.
    EXPECT_EQ(credentials.peek(QStringLiteral("manualBackendAuthToken")), std::nullopt);
}

TEST_F(ServerSettingsTest, AnOutOfRangePortCannotFormAnAddress)
{
    startServers();
    section.connectCustom(QStringLiteral("127.0.0.1:70000"), QString());
    EXPECT_EQ(section.statusState(), "offline");
    // 70000 is made of digits, so it passes as host:port and gets no hint about the format. It
    // exceeds 65535, the highest port, so the result is the message for a server that cannot be
    // reached.
    EXPECT_EQ(section.statusText(), QString::fromUtf8("Couldn\u2019t reach 127.0.0.1:70000"));
}

TEST_F(ServerSettingsTest, DetectedServersShowUseOrTheCheckMark)
{
    realServers = false;
    start();
    section.setAppState(state.get());
    EXPECT_TRUE(section.detectedServers().isEmpty());

    const DiscoveredBackend ollama = server(DiscoveredBackend::Kind::ollama, QStringLiteral("127.0.0.1"), 11434);
    const DiscoveredBackend studio = server(DiscoveredBackend::Kind::lmStudio, QStringLiteral("10.0.0.7"), 1234);
    discovery.send({ollama, studio});
    ASSERT_TRUE(waitFor([&] { return section.detectedServers().size() == 2; }));
    // The list is read again on every call, so each check sees the current check mark and not a
    // copy from before the click.
    const auto entry = [&](int i) { return section.detectedServers().at(i).toMap(); };
    EXPECT_EQ(entry(0)["title"], "Ollama");
    EXPECT_EQ(entry(0)["address"], "127.0.0.1:11434");
    EXPECT_EQ(entry(0)["symbol"], "desktopcomputer");
    EXPECT_EQ(entry(1)["title"], "LM Studio");
    EXPECT_EQ(entry(1)["symbol"], "network");
    EXPECT_FALSE(entry(0)["isActive"].toBool());

    // "Use": the source becomes the network, saved, and the server gets the check mark.
    section.useServer(entry(1)["id"].toString());
    // The id is built from the host and port, so it shows which of the two servers became active.
    EXPECT_EQ(activeBackendId(), "serve-10.0.0.7-1234");
    EXPECT_TRUE(entry(1)["isActive"].toBool());
    EXPECT_FALSE(entry(0)["isActive"].toBool());
    EXPECT_EQ(savedSettings().inferenceSource, AppSettings::InferenceSource::network);
    EXPECT_TRUE(section.showSwitchBack());

    // Going straight from one server to the other needs no switch back in between.
    section.useServer(entry(0)["id"].toString());
    EXPECT_EQ(activeBackendId(), "ollama-127.0.0.1-11434");
    EXPECT_TRUE(entry(0)["isActive"].toBool());

    // Switching back: on-device again, saved, the connection idle, no check mark.
    section.switchBack();
    EXPECT_TRUE(state->isOnDeviceSource());
    EXPECT_EQ(savedSettings().inferenceSource, AppSettings::InferenceSource::embedded);
    EXPECT_EQ(section.statusState(), "idle");
    EXPECT_FALSE(section.showSwitchBack());
    // The detected servers stay listed after the switch; only the mark goes.
    EXPECT_FALSE(entry(0)["isActive"].toBool());
}

} // namespace
} // namespace qmtest
