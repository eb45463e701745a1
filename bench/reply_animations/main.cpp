// The running-reply animations under the machine's own OpenGL (on a machine without a GPU, Mesa's
// llvmpipe: every frame redraws the whole window on the CPU). The real main window, at 1600x1000
// unless `bench_reply_animations WIDTH HEIGHT` says otherwise, sends a message to a scripted
// server whose reply never comes, so the "Thinking…" bar and the header's ring run; for each of
//
//   idle       the same window before the message (nothing animates),
//   full rate  the animations every frame (as on a GPU),
//   stepped    the animations on the shared tick (as the window runs when it draws on the CPU),
//
// it prints the process's CPU time per second of wall time (all threads: the GUI thread, the
// render thread and llvmpipe's), the frames drawn per second, and the X server's CPU time when the
// bench started it, with the ratio of stepped to full rate.
//
// Without QT_QPA_PLATFORM and DISPLAY it starts a private Xvfb (xcb, so OpenGL is GLX as in a
// desktop session); with DISPLAY it uses that display.
#include "bench_app.h"

#include "../process_status.h"
#include "agent/agent_session.h"
#include "app/app_qml.h"
#include "ui/agent/frame_pacing.h"
#include "ui/agent/renderer_check.h"

#include "scripted_http_server.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

namespace qm::bench {

namespace {

constexpr int kSeconds = 6;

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
    // The second field is "(name)" without spaces for Xvfb; utime and stime are fields 14 and 15.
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

Sample measure(QQuickWindow* window, qint64 xServer)
{
    int frames = 0;
    const auto counter = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { ++frames; },
                                          Qt::DirectConnection);
    QElapsedTimer clock;
    const double cpuBefore = processCpuSeconds();
    const double xBefore = otherCpuSeconds(xServer);
    clock.start();
    serveEvents(kSeconds * 1000);
    const double wall = clock.nsecsElapsed() / 1e9;
    QObject::disconnect(counter);
    Sample sample;
    sample.cpuPercent = 100 * (processCpuSeconds() - cpuBefore) / wall;
    sample.xServerPercent = 100 * (otherCpuSeconds(xServer) - xBefore) / wall;
    sample.framesPerSecond = frames / wall;
    return sample;
}

void print(const char* name, const Sample& sample, qint64 xServer)
{
    std::printf("  %-10s %6.1f%% of a core, %5.1f frames/s", name, sample.cpuPercent, sample.framesPerSecond);
    if (xServer > 0)
        std::printf(", X server %5.1f%%", sample.xServerPercent);
    std::printf("\n");
}

bool indicatorShown(Window& app)
{
    QQuickItem* text = app.find(QStringLiteral("elapsedText"));
    return text && text->isVisible();
}

int run(int width, int height, qint64 xServer)
{
    QTemporaryDir folder;
    test::ScriptedHttpServer server([](const test::RecordedRequest& request) {
        if (request.method == "GET")
            return test::Reply::status(200, modelsBody());
        return test::Reply::eventStream().stall(); // the reply is being thought about
    });
    Window app(server.port(), folder.path());
    if (!app.waitUntilShown())
        return 1;
    app.window->resize(width, height);
    serveEvents(2000);
    FramePacing& pacing = framePacingOf(*app.engine);
    const QString renderer = pacing.renderer();
    const bool steppedByApp = pacing.stepped();

    const Sample idle = measure(app.window, xServer);
    AgentSession* session = app.state->activeSession();
    session->send(QStringLiteral("go"));
    if (!waitFor([&] { return indicatorShown(app); }, 10000)) {
        std::fprintf(stderr, "the working indicator never showed\n");
        return 1;
    }
    pacing.setRenderer(renderer, false);
    serveEvents(500);
    const Sample full = measure(app.window, xServer);
    pacing.setRenderer(renderer, true);
    serveEvents(500);
    const Sample stepped = measure(app.window, xServer);
    pacing.setRenderer(renderer, steppedByApp);
    session->stop();
    waitFor([&] { return !session->isBusy(); }, 10000);

    std::printf("reply animations: %dx%d window, renderer %s (the window steps its animations: %s), %d s each\n",
                width, height, qPrintable(renderer), steppedByApp ? "yes" : "no", kSeconds);
    print("idle", idle, xServer);
    print("full rate", full, xServer);
    print("stepped", stepped, xServer);
    std::printf("  stepped / full rate: CPU %.2f, frames %.2f\n", full.cpuPercent > 0 ? stepped.cpuPercent / full.cpuPercent : 0.0,
                full.framesPerSecond > 0 ? stepped.framesPerSecond / full.framesPerSecond : 0.0);
    printLoad();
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

} // namespace

} // namespace qm::bench

int main(int argc, char** argv)
{
    using namespace qm::bench;
    const int width = argc > 2 ? std::atoi(argv[1]) : 1600;
    const int height = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (width < 900 || height < 600) {
        std::fprintf(stderr, "usage: bench_reply_animations [WIDTH HEIGHT] (at least 900x600)\n");
        return 2;
    }
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QProcess xvfb;
    qint64 xServer = 0;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        const std::optional<qint64> started = startXServer(xvfb);
        if (!started) {
            std::fprintf(stderr, "no display: Xvfb could not be started (%s)\n", qPrintable(xvfb.errorString()));
            return 1;
        }
        xServer = *started;
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        qm::registerAppQmlTypes();
        status = run(width, height, xServer);
    }
    if (xServer > 0) {
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    }
    return status;
}
