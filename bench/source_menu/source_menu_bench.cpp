// Opens the toolbar's source-and-model menu in the real main window (offscreen) while a local
// scripted server lists 100 models (the reference) and then 100,000 (or the count given as the
// first argument): the longest GUI-thread stall while the listing comes in (the menu's entries
// follow it), the time from the click to the first frame with the menu open, the longest stall
// meanwhile and the memory it took, and the ratios of the two.
#include "bench_app.h"
#include "../model_listing.h"

#include "app/app_qml.h"

#include "scripted_http_server.h"

#include <QApplication>
#include <QQuickItem>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace qm::bench {
namespace {

struct OpenFigures {
    double listedStallMs = 0;
    double openMs = 0;
    double stallMs = 0;
    double addedMegabytes = 0;
};

std::optional<OpenFigures> openMenu(int models)
{
    const QByteArray body = modelListing(models);
    test::ScriptedHttpServer server([&](const test::RecordedRequest&) { return test::Reply::status(200, body); });
    QTemporaryDir folder;
    StallMeter stalls;
    stalls.start();
    Window app(server.port(), folder.path());
    if (!app.waitUntilShown() || !waitFor([&] { return app.state->availableModels().size() == models; }, 30 * 60 * 1000)) {
        std::fprintf(stderr, "the window never listed %d models\n", models);
        return std::nullopt;
    }
    nextFrameMilliseconds(app.window, 30 * 60 * 1000);
    OpenFigures figures;
    figures.listedStallMs = stalls.stopMilliseconds();
    QQuickItem* button = app.find(QStringLiteral("sourceModelMenu"));
    QObject* popup = app.window->findChild<QObject*>(QStringLiteral("sourceModelMenuPopup"));
    if (!button || !popup) {
        std::fprintf(stderr, "the toolbar menu is missing\n");
        return std::nullopt;
    }

    const double memoryBefore = residentMegabytes();
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    QMetaObject::invokeMethod(button, "clicked");
    if (!waitFor([&] { return popup->property("opened").toBool(); }, 30 * 60 * 1000)) {
        std::fprintf(stderr, "the menu did not open\n");
        return std::nullopt;
    }
    nextFrameMilliseconds(app.window);
    figures.openMs = clock.nsecsElapsed() / 1e6;
    figures.stallMs = stalls.stopMilliseconds();
    figures.addedMegabytes = residentMegabytes() - memoryBefore;
    std::printf("%7d models: longest stall while listed %9.1f ms; menu open after %9.1f ms, longest stall "
                "%9.1f ms, memory +%6.1f MB\n",
                models, figures.listedStallMs, figures.openMs, figures.stallMs, figures.addedMegabytes);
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
    const auto reference = qm::bench::openMenu(100);
    const auto large = qm::bench::openMenu(models);
    if (!reference || !large)
        return 1;
    std::printf("ratio %d / 100 models: longest stall while listed %.2f, open time %.2f\n", models,
                large->listedStallMs / std::max(reference->listedStallMs, 1.0), large->openMs / reference->openMs);
    qm::bench::printLoad();
    return 0;
}
