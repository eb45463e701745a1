// The running-reply animations and scrolling on the machine's own renderer. On a machine without
// a GPU, OpenGL is Mesa's llvmpipe: every frame redraws the whole window on the CPU. The real
// main window (1600x1000 unless `bench_reply_animations WIDTH HEIGHT` says otherwise) resumes a
// conversation of 400 messages and sends a message to a scripted server whose reply never comes,
// so the "Thinking…" bar and the header's ring run. Measured, each for a few seconds:
//
//   idle       the window before the message (nothing animates),
//   full rate  the animations every frame (as on a GPU),
//   stepped    the animations on the shared tick (as the window runs when it draws on the CPU),
//   scrolling  the transcript scrolled from its start to its end by 0.9 of its height a frame,
//
// as the process's CPU time per second of wall time (all threads: GUI, render and llvmpipe's),
// frames per second, and the X server's CPU time when the bench started it. It runs once on
// OpenGL and once on Qt Quick's software renderer, each in a process of its own, says which one
// the application chooses here, and prints the software renderer's figures against OpenGL's.
//
// Without QT_QPA_PLATFORM and DISPLAY it starts a private Xvfb (xcb, so OpenGL is GLX as in a
// desktop session); with DISPLAY it uses that display.
#include "bench_app.h"
#include "bench_store.h"

#include "../process_status.h"
#include "agent/agent_session.h"
#include "app/app_qml.h"
#include "ui/agent/frame_pacing.h"
#include "ui/agent/renderer_check.h"
#include "ui/agent/transcript_view_model.h"
#include "ui/agent/agent_panel_model.h"

#include "scripted_http_server.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

namespace qm::bench {

namespace {

constexpr int kSeconds = 6;
constexpr int kMessages = 400;
constexpr const char* kXServerPidVariable = "QM_BENCH_XSERVER_PID";

// CPU seconds (user and system) of this process, all threads.
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process, from /proc/<pid>/stat; 0 when it cannot be read.
double otherCpuSeconds(qint64 pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    // The second field is "(Xvfb)", without spaces; utime and stime are fields 14 and 15.
    double ticks = 0;
    for (int index = 1; index <= 15 && in >> field; ++index) {
        if (index >= 14)
            ticks += std::stod(field);
    }
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Serves events for `milliseconds` without spinning (waitFor() polls, which would count as load).
void serveEvents(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Sample {
    double cpuPercent = 0;
    double xServerPercent = 0;
    double framesPerSecond = 0;
};

// CPU and frames while `work` runs.
Sample measure(QQuickWindow* window, qint64 xServer, const std::function<void()>& work)
{
    int frames = 0;
    const auto counter = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { ++frames; },
                                          Qt::DirectConnection);
    QElapsedTimer clock;
    const double cpuBefore = processCpuSeconds();
    const double xBefore = otherCpuSeconds(xServer);
    clock.start();
    work();
    const double wall = clock.nsecsElapsed() / 1e9;
    QObject::disconnect(counter);
    Sample sample;
    sample.cpuPercent = 100 * (processCpuSeconds() - cpuBefore) / wall;
    sample.xServerPercent = 100 * (otherCpuSeconds(xServer) - xBefore) / wall;
    sample.framesPerSecond = frames / wall;
    return sample;
}

Sample measureFor(QQuickWindow* window, qint64 xServer)
{
    return measure(window, xServer, [] { serveEvents(kSeconds * 1000); });
}

// One line a figure, "figure NAME CPU FRAMES", read back by the parent process.
void print(const char* name, const Sample& sample, qint64 xServer, const QString& extra = {})
{
    std::printf("  %-10s %6.1f%% of a core, %5.1f frames/s", name, sample.cpuPercent, sample.framesPerSecond);
    if (xServer > 0)
        std::printf(", X server %5.1f%%", sample.xServerPercent);
    std::printf("%s\nfigure %s %.3f %.3f\n", qPrintable(extra), name, sample.cpuPercent, sample.framesPerSecond);
}

bool indicatorShown(Window& app)
{
    QQuickItem* text = app.find(QStringLiteral("elapsedText"));
    return text && text->isVisible();
}

int runRenderer(const QString& mode, int width, int height)
{
    const qint64 xServer = qEnvironmentVariableIntValue(kXServerPidVariable);
    QTemporaryDir folder;
    const QMSession stored = QMSession::make(folder.path(), QStringLiteral("bench-coder"), QStringLiteral("bench"));
    fillStore(folder.path() + QStringLiteral("/sessions.store"), {stored}, [](int) { return kMessages; },
              [](int, int position) { return longConversationMessage(position); });
    test::ScriptedHttpServer server([](const test::RecordedRequest& request) {
        if (request.method == "GET")
            return test::Reply::status(200, modelsBody());
        return test::Reply::eventStream().stall(); // the reply is being thought about
    });
    Window app(server.port(), folder.path());
    if (!app.waitUntilShown())
        return 1;
    app.window->resize(width, height);
    app.state->resumeSession(stored);
    if (!waitFor([&] {
            AgentPanelModel* panel = app.panel();
            return panel && panel->session() && panel->session()->storedSession().id == stored.id
                && !panel->session()->isLoading() && panel->transcript()->rowCount() > 0;
        })) {
        std::fprintf(stderr, "the stored conversation was not shown\n");
        return 1;
    }
    serveEvents(3000); // blocks made in the background
    FramePacing& pacing = framePacingOf(*app.engine);
    const QString renderer = pacing.renderer();
    const bool steppedByApp = pacing.stepped();

    const Sample idle = measureFor(app.window, xServer);
    ScrollFigures scrolled;
    const Sample scrolling = measure(app.window, xServer,
                                     [&] { scrolled = scrollThrough(app.window, app.find(QStringLiteral("transcript"))); });
    AgentSession* session = app.state->activeSession();
    session->send(QStringLiteral("go"));
    if (!waitFor([&] { return indicatorShown(app); }, 10000)) {
        std::fprintf(stderr, "the working indicator never showed\n");
        return 1;
    }
    pacing.setRenderer(renderer, false);
    serveEvents(500);
    const Sample full = measureFor(app.window, xServer);
    pacing.setRenderer(renderer, true);
    serveEvents(500);
    const Sample stepped = measureFor(app.window, xServer);
    pacing.setRenderer(renderer, steppedByApp);
    session->stop();
    waitFor([&] { return !session->isBusy(); }, 10000);

    std::printf("%s: renderer %s (animations stepped there: %s)\n", qPrintable(mode), qPrintable(renderer),
                steppedByApp ? "yes" : "no");
    print("idle", idle, xServer);
    print("full", full, xServer);
    print("stepped", stepped, xServer,
          QStringLiteral(" (%1 of full rate)").arg(full.cpuPercent > 0 ? stepped.cpuPercent / full.cpuPercent : 0.0, 0, 'f', 2));
    const double cpuMsPerFrame = scrolling.framesPerSecond > 0 ? 10 * scrolling.cpuPercent / scrolling.framesPerSecond : 0;
    print("scrolling", scrolling, xServer,
          QStringLiteral("; %1 pages at %2 ms a frame (%3 ms of CPU), worst %4 ms")
              .arg(scrolled.pages)
              .arg(scrolled.meanFrameMs, 0, 'f', 1)
              .arg(cpuMsPerFrame, 0, 'f', 1)
              .arg(scrolled.worstFrameMs, 0, 'f', 1));
    std::printf("figure frameMs %.3f %.3f\n", scrolled.meanFrameMs, cpuMsPerFrame);
    return 0;
}

// A private Xvfb on a free display (it names the display on its standard output).
std::optional<qint64> startXServer(QProcess& xvfb)
{
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("2600x1500x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp")});
    if (!xvfb.waitForStarted(5000))
        return std::nullopt;
    QByteArray display;
    while (!display.contains('\n') && xvfb.waitForReadyRead(10000))
        display += xvfb.readAllStandardOutput();
    if (display.trimmed().isEmpty())
        return std::nullopt;
    qputenv("DISPLAY", ":" + display.trimmed());
    qputenv("QT_QPA_PLATFORM", "xcb");
    return xvfb.processId();
}

using Figures = std::map<QString, std::pair<double, double>>; // name: CPU %, frames/s

// Runs one renderer's part in a child process, passing its report through; its figures.
std::optional<Figures> runChild(const char* program, const QString& mode, int width, int height)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QString::fromLocal8Bit(program), {mode, QString::number(width), QString::number(height)});
    child.waitForFinished(-1);
    Figures figures;
    static const QRegularExpression figureLine(QStringLiteral("^figure (\\S+) (\\S+) (\\S+)$"));
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QRegularExpressionMatch match = figureLine.match(QString::fromUtf8(line));
        if (match.hasMatch())
            figures[match.captured(1)] = {match.captured(2).toDouble(), match.captured(3).toDouble()};
        else if (!line.isEmpty())
            std::printf("%s\n", line.constData());
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return std::nullopt;
    return figures;
}

double ratio(double value, double reference)
{
    return reference > 0 ? value / reference : 0.0;
}

int runBoth(int argc, char** argv, int width, int height)
{
    QProcess xvfb;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        const std::optional<qint64> started = startXServer(xvfb);
        if (!started) {
            std::fprintf(stderr, "no display: Xvfb could not be started (%s)\n", qPrintable(xvfb.errorString()));
            return 1;
        }
        qputenv(kXServerPidVariable, QByteArray::number(*started));
    }
    QGuiApplication parent(argc, argv); // for the probe and the children
    QElapsedTimer probeClock;
    probeClock.start();
    const std::optional<QByteArray> glRenderer = probeGlRenderer();
    const double probeMs = probeClock.nsecsElapsed() / 1e6;
    std::printf("reply animations and scrolling: %dx%d window, %d messages, %d s a figure; OpenGL here: %s; the "
                "application uses %s (asking took %.0f ms at start-up)\n",
                width, height, kMessages, kSeconds, glRenderer ? glRenderer->constData() : "none",
                prefersSoftwareSceneGraph(glRenderer) ? "the software renderer" : "OpenGL", probeMs);
    const std::optional<Figures> opengl = runChild(argv[0], QStringLiteral("opengl"), width, height);
    const std::optional<Figures> software = runChild(argv[0], QStringLiteral("software"), width, height);
    if (opengl && software) {
        std::printf("software renderer / OpenGL: stepped animations CPU %.2f; full-rate animations CPU %.2f; "
                    "scrolling: frame time %.2f, CPU a frame %.2f\n",
                    ratio(software->at(QStringLiteral("stepped")).first, opengl->at(QStringLiteral("stepped")).first),
                    ratio(software->at(QStringLiteral("full")).first, opengl->at(QStringLiteral("full")).first),
                    ratio(software->at(QStringLiteral("frameMs")).first, opengl->at(QStringLiteral("frameMs")).first),
                    ratio(software->at(QStringLiteral("frameMs")).second, opengl->at(QStringLiteral("frameMs")).second));
    }
    printLoad();
    if (xvfb.state() != QProcess::NotRunning) {
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    }
    return opengl && software ? 0 : 1;
}

} // namespace

} // namespace qm::bench

int main(int argc, char** argv)
{
    using namespace qm::bench;
    const bool child = argc > 1 && (argv[1] == std::string("opengl") || argv[1] == std::string("software"));
    const int first = child ? 2 : 1;
    const int width = argc > first + 1 ? std::atoi(argv[first]) : 1600;
    const int height = argc > first + 1 ? std::atoi(argv[first + 1]) : 1000;
    if (width < 900 || height < 600 || (!child && argc > 1 && argc != 3)) {
        std::fprintf(stderr, "usage: bench_reply_animations [WIDTH HEIGHT] (at least 900x600)\n");
        return 2;
    }
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (!child)
        return runBoth(argc, argv, width, height);
    if (argv[1] == std::string("software"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    qm::registerAppQmlTypes();
    return runRenderer(QString::fromLocal8Bit(argv[1]), width, height);
}
