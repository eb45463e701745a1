// The agent panel under load, in the real main window on the offscreen platform:
//
//   stream  The scripted server streams 20,000 small text chunks into the panel. Printed: the
//           longest lateness of a 1 ms GUI-thread timer (against the same timer on an idle GUI
//           thread) and chunks per second (against ServeBackend reading the same stream alone).
//   resume  A stored session of 2,000 messages, 100 of them tool results of 200 KB, is resumed.
//           Printed: milliseconds from resumeSession() to the first frame that shows it (against
//           reading the same rows from the store), and the process's peak memory.
//
// Run without arguments for both; each runs in its own process so peak memory is its own.
#include "app/app_qml.h"
#include "app/app_state.h"
#include "agent/agent_session.h"
#include "backends/backend_discovery.h"
#include "backends/serve_backend.h"
#include "model/session_store.h"
#include "model/settings_file.h"
#include "platform/memory_credential_store.h"
#include "ui/agent/agent_panel_model.h"

#include "scripted_http_server.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <functional>

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 20000;
constexpr int kMessages = 2000;
constexpr int kLargeResults = 100;
constexpr int kLargeResultBytes = 200 * 1024;

bool waitFor(const std::function<bool()>& done, int milliseconds = 60000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The worst lateness of a 1 ms timer on the GUI thread while it runs.
class StallMeter {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (now - m_last - 1'000'000 > m_worst) {
                m_worst = now - m_last - 1'000'000;
                m_worstAt = now;
            }
            m_last = now;
        });
    }
    void start()
    {
        m_worst = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    double stopMilliseconds()
    {
        m_timer.stop();
        return m_worst / 1e6;
    }
    // When the longest stall ended, in seconds since start().
    double worstAtSeconds() const { return m_worstAt / 1e9; }
    // The longest stall so far, in milliseconds.
    double worstSoFarMilliseconds() const { return m_worst / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
    qint64 m_worstAt = 0;
};

// Discovery that reports one server once.
class OneServer final : public BackendDiscovery {
public:
    explicit OneServer(quint16 port)
        : m_port(port)
    {
    }
    DiscoveryStream backends() override
    {
        auto [channel, reader] = makeChannel<QList<DiscoveredBackend>>();
        channel->send({DiscoveredBackend::make(DiscoveredBackend::Kind::lmStudio, QStringLiteral("127.0.0.1"), m_port, true)});
        m_channel = channel;
        return std::move(reader);
    }

private:
    quint16 m_port;
    std::shared_ptr<Channel<QList<DiscoveredBackend>>> m_channel;
};

QByteArray textEvent(int i)
{
    return R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"w)"
        + QByteArray::number(i % 1000) + (i % 12 == 11 ? R"(\n)" : " ") + R"("},"finish_reason":null}]})" "\n\n";
}

test::Reply streamReply()
{
    test::Reply reply = test::Reply::eventStream();
    for (int i = 0; i < kChunks; ++i)
        reply.chunk(textEvent(i));
    reply.chunk(R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                "\n\n");
    reply.chunk("data: [DONE]\n\n");
    return reply.endChunks();
}

// The application's objects around the main window, on a temporary data folder.
struct Window {
    explicit Window(quint16 port, const QString& folder)
        : discovery(port)
        , settingsFile(folder + QStringLiteral("/settings.json"), credentials)
    {
        auto opened = SessionStore::open(folder + QStringLiteral("/sessions.store"));
        store = std::move(std::get<std::unique_ptr<SessionStore>>(opened));
        AppSettings settings;
        settings.inferenceSource = AppSettings::InferenceSource::network;
        AppStateServices services;
        services.store = store.get();
        services.settingsFile = &settingsFile;
        services.discovery = &discovery;
        state = std::make_unique<AppState>(std::move(services), settings);
        engine = std::make_unique<QQmlApplicationEngine>();
        installAppState(*engine, *state);
        engine->load(mainWindowUrl());
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().value(0));
    }
    ~Window()
    {
        engine.reset();
        state.reset();
    }

    AgentPanelModel* panel() const
    {
        std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* item) -> QQuickItem* {
            if (item->objectName() == u"agentPanelView")
                return item;
            for (QQuickItem* child : item->childItems()) {
                if (QQuickItem* found = find(child))
                    return found;
            }
            return nullptr;
        };
        QQuickItem* view = window ? find(window->contentItem()) : nullptr;
        return view ? view->property("panel").value<AgentPanelModel*>() : nullptr;
    }

    OneServer discovery;
    MemoryCredentialStore credentials;
    SettingsFile settingsFile;
    std::unique_ptr<SessionStore> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

QByteArray modelsBody()
{
    return R"({"object":"list","data":[{"id":"bench-coder","object":"model"}]})";
}

// Chunks per second of ServeBackend reading the stream with nothing else going on.
double backendAloneRate(quint16 port)
{
    ServeBackend backend(QStringLiteral("bench"), QStringLiteral("bench"),
                         QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(port)), std::nullopt);
    GenerationConfig config;
    config.model = QStringLiteral("bench-coder");
    const auto start = Clock::now();
    ChunkStream stream = backend.stream({Message::make(Role::user, content::Text{QStringLiteral("go")})}, {}, config);
    CancellationToken never;
    int texts = 0;
    while (auto chunk = stream.next(never))
        texts += std::holds_alternative<chunk::Text>(*chunk) ? 1 : 0;
    return texts / std::chrono::duration<double>(Clock::now() - start).count();
}

int runStream()
{
    test::ScriptedHttpServer server([](const test::RecordedRequest& request) {
        if (request.path.endsWith("/models"))
            return test::Reply::status(200, modelsBody());
        return streamReply();
    });
    const double aloneRate = backendAloneRate(server.port());

    QTemporaryDir folder;
    Window app(server.port(), folder.path());
    if (!app.window || !waitFor([&] { return app.state->activeSession() && app.panel(); })) {
        std::fprintf(stderr, "the main window or its session did not come up\n");
        return 1;
    }
    AgentSession* session = app.state->activeSession();

    StallMeter meter;
    meter.start();
    waitFor([] { return false; }, 1000);
    const double idleStall = meter.stopMilliseconds();

    meter.start();
    double streamingStall = -1;
    QObject::connect(session, &AgentSession::statusChanged, session, [&] {
        if (streamingStall < 0 && session->status().kind != AgentStatus::Kind::streaming)
            streamingStall = meter.worstSoFarMilliseconds();
    });
    const auto start = Clock::now();
    session->send(QStringLiteral("go"));
    const bool ended = waitFor([&] { return !session->isBusy() && session->status().kind == AgentStatus::Kind::idle; }, 300000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double stall = meter.stopMilliseconds();
    if (!ended) {
        std::fprintf(stderr, "the run did not end\n");
        return 1;
    }
    const double rate = kChunks / seconds;
    std::printf("stream: %d chunks into the panel in %.2f s\n", kChunks, seconds);
    std::printf("  longest GUI stall while streaming %.1f ms (idle GUI thread: %.1f ms; ratio %.1f)\n",
                streamingStall, idleStall, idleStall > 0 ? streamingStall / idleStall : 0.0);
    std::printf("  longest GUI stall of the whole run %.1f ms, ending %.2f s into it (the finished reply becomes a "
                "transcript row at the end)\n",
                stall, meter.worstAtSeconds());
    std::printf("  %.0f chunks/s (ServeBackend alone: %.0f chunks/s; ratio %.2f)\n", rate, aloneRate, rate / aloneRate);
    return 0;
}

Message largeMessage(int index, const QString& callId)
{
    if (index % 20 == 19)
        return Message::make(Role::tool, content::ToolResultContent{{callId, false, QString(kLargeResultBytes, u'x')}});
    switch (index % 4) {
    case 0:
        return Message::make(Role::user, content::Text{QStringLiteral("Question %1: please look at the code.").arg(index)});
    case 1:
        return Message::make(Role::assistant,
                             content::Composite{QStringLiteral("Answer %1 with a few words of text.").arg(index),
                                                QStringLiteral("reasoning %1").arg(index),
                                                {{callId, QStringLiteral("read_file"), R"({"path":"src/main.cpp"})"}}});
    case 2:
        return Message::make(Role::tool, content::ToolResultContent{{callId, false, QStringLiteral("int main() {}")}});
    default:
        return Message::make(Role::assistant, content::Text{QStringLiteral("Reply %1.").arg(index)});
    }
}

int runResume()
{
    QTemporaryDir folder;
    QMSession stored = QMSession::make(folder.path(), QStringLiteral("bench-coder"), QStringLiteral("bench"));
    {
        auto opened = SessionStore::open(folder.path() + QStringLiteral("/sessions.store"));
        auto& store = std::get<std::unique_ptr<SessionStore>>(opened);
        store->insertSession(stored);
        QString callId;
        for (int i = 0; i < kMessages; ++i) {
            if (i % 4 == 1)
                callId = QStringLiteral("call_%1").arg(i);
            const Message message = largeMessage(i, callId);
            store->appendMessage(stored.id, QMMessage::make(roleText(message.role), StoredMessageContent::fromMessage(message),
                                                            message.timestamp, message.tokenEstimate));
        }
    }
    int large = 0;
    for (int i = 0; i < kMessages; ++i)
        large += i % 20 == 19 ? 1 : 0;

    test::ScriptedHttpServer server([](const test::RecordedRequest&) { return test::Reply::status(200, modelsBody()); });
    Window app(server.port(), folder.path());
    if (!app.window || !waitFor([&] { return app.state->activeSession() && app.panel(); })) {
        std::fprintf(stderr, "the main window or its session did not come up\n");
        return 1;
    }

    QElapsedTimer read;
    read.start();
    const qsizetype rows = app.store->messages(stored.id).size();
    const double readMs = read.nsecsElapsed() / 1e6;

    bool framed = false;
    QElapsedTimer clock;
    QObject::connect(app.window, &QQuickWindow::frameSwapped, app.window, [&] {
        AgentPanelModel* panel = app.panel();
        if (!framed && panel && panel->session() && panel->session()->storedSession().id == stored.id
            && panel->transcript()->rowCount() == kMessages)
            framed = true;
    });
    clock.start();
    app.state->resumeSession(stored);
    app.window->requestUpdate();
    if (!waitFor([&] { return framed; })) {
        std::fprintf(stderr, "the resumed session was never drawn\n");
        return 1;
    }
    const double resumeMs = clock.nsecsElapsed() / 1e6;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("resume: %lld stored rows (%d tool results of %d KB)\n", static_cast<long long>(rows), large,
                kLargeResultBytes / 1024);
    std::printf("  first frame after %.0f ms (reading the rows alone: %.0f ms; ratio %.1f)\n", resumeMs, readMs,
                readMs > 0 ? resumeMs / readMs : 0.0);
    std::printf("  peak memory %.0f MB\n", usage.ru_maxrss / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode.isEmpty()) {
        QCoreApplication parent(argc, argv);
        int status = 0;
        for (const char* part : {"stream", "resume"}) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QString::fromLocal8Bit(argv[0]), {QString::fromLatin1(part)});
            child.waitForFinished(-1);
            status = std::max(status, child.exitCode());
        }
        return status;
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    registerAppQmlTypes();
    if (mode == u"stream")
        return runStream();
    if (mode == u"resume")
        return runResume();
    std::fprintf(stderr, "usage: bench_agent_panel [stream|resume]\n");
    return 2;
}
