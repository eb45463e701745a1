// The settings window in the real main window (offscreen) while a local scripted server lists 100
// models (the reference) and then 100,000 (or the count given as the first argument): the time
// from asking for the window to its first frame, the longest GUI-thread stall while the discovered
// server's listing comes in with the window open, and while the window's own "Connect" checks a
// custom server with that listing; and the ratios of each.
#include "bench_app.h"
#include "../model_listing.h"

#include "app/app_qml.h"
#include "app/settings/model_server_settings.h"

#include "scripted_http_server.h"

#include <QApplication>
#include <QQuickItem>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace qm::bench {
namespace {

struct Figures {
    double openMs = 0;
    double listedStallMs = 0;
    double connectStallMs = 0;
};

constexpr int kLimit = 30 * 60 * 1000;

// Until the main window has drawn a frame after the call, and the settings window has been drawn.
void drawBoth(QQuickWindow* main, QQuickWindow* settings)
{
    main->update();
    nextFrameMilliseconds(main, kLimit);
    settings->grabWindow();
}

std::optional<Figures> measure(int models)
{
    const QByteArray body = modelListing(models);
    test::ScriptedHttpServer server([&](const test::RecordedRequest&) { return test::Reply::status(200, body); });
    test::ScriptedHttpServer custom([&](const test::RecordedRequest&) { return test::Reply::status(200, body); });
    QTemporaryDir folder;
    Window app(server.port(), folder.path());
    if (!app.window) {
        std::fprintf(stderr, "the main window did not load\n");
        return std::nullopt;
    }
    auto* settings = app.window->findChild<QQuickWindow*>(QStringLiteral("settingsWindow"));
    if (!settings) {
        std::fprintf(stderr, "the settings window is missing\n");
        return std::nullopt;
    }
    Figures figures;
    StallMeter stalls;

    // The window opens before the listing is in; the listing then arrives under it.
    QElapsedTimer clock;
    clock.start();
    QMetaObject::invokeMethod(settings, "showSettings");
    // The offscreen platform draws a second window only when asked: a grab draws it whole.
    settings->grabWindow();
    figures.openMs = clock.nsecsElapsed() / 1e6;
    stalls.start();
    if (!waitFor([&] { return app.state->availableModels().size() == models; }, kLimit)) {
        std::fprintf(stderr, "the discovered server's %d models never came\n", models);
        return std::nullopt;
    }
    drawBoth(app.window, settings);
    figures.listedStallMs = stalls.stopMilliseconds();

    // The Models tab's "Connect" on a custom server with the same listing.
    auto* servers = settings->findChild<ModelServerSettings*>();
    if (!servers) {
        std::fprintf(stderr, "the server section is missing\n");
        return std::nullopt;
    }
    stalls.start();
    servers->connectCustom(QStringLiteral("127.0.0.1:%1").arg(custom.port()), QString());
    if (!waitFor([&] { return servers->statusState() == QStringLiteral("online"); }, kLimit)) {
        std::fprintf(stderr, "the custom server never answered\n");
        return std::nullopt;
    }
    drawBoth(app.window, settings);
    figures.connectStallMs = stalls.stopMilliseconds();
    settings->close();

    std::printf("%7d models: settings window open after %8.1f ms; longest stall while listed %8.1f ms, "
                "while connecting %8.1f ms\n",
                models, figures.openMs, figures.listedStallMs, figures.connectStallMs);
    std::fflush(stdout);
    return figures;
}

} // namespace
} // namespace qm::bench

int main(int argc, char** argv)
{
    const int models = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    qm::bench::useOffscreenSoftwareWindows();
    QApplication app(argc, argv);
    qm::registerAppQmlTypes();
    const auto reference = qm::bench::measure(100);
    const auto large = qm::bench::measure(models);
    if (!reference || !large)
        return 1;
    const auto ratio = [](double large, double reference) { return large / std::max(reference, 1.0); };
    std::printf("ratio %d / 100 models: open %.2f, longest stall while listed %.2f, while connecting %.2f\n", models,
                ratio(large->openMs, reference->openMs), ratio(large->listedStallMs, reference->listedStallMs),
                ratio(large->connectStallMs, reference->connectStallMs));
    qm::bench::printLoad();
    return 0;
}
