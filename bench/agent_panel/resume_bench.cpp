// resume: a stored session of 2,000 messages (tool calls and results, a hundred results of
// 100 KB to 1 MB, screenshots) is resumed in the main window.
#include "bench_app.h"
#include "bench_parts.h"
#include "bench_store.h"

#include "agent/agent_session.h"
#include "ui/agent/agent_panel_model.h"
#include "ui/agent/transcript_view_model.h"

#include "scripted_http_server.h"

#include <QTemporaryDir>

#include <cstdio>

namespace qm::bench {

namespace {

constexpr int kMessages = 2000;

} // namespace

// Session 0 is the long one; sessions 1 to 40 get 6 messages each.
int writeLookStore(const QString& folder, const QString& model)
{
    const QString storePath = folder + QStringLiteral("/Quillmoor/sessions.store");
    QList<QMSession> sessions;
    for (int i = 0; i <= 40; ++i) {
        QMSession session = QMSession::make(folder, model, QStringLiteral("bench"));
        // Session 0 starts 6,000 s ago, and each further one an hour earlier. Session 0 counts as
        // updated at about the present, while session 1 was created 9,600 s ago and updated 9,540
        // s ago, so the long session is the most recently updated.
        session.createdAt = session.createdAt.addSecs(-3 * kMessages - 3600 * i);
        session.updatedAt = session.createdAt.addSecs(i == 0 ? 3 * kMessages : 60);
        session.title = i == 0 ? QStringLiteral("Long session (%1 messages)").arg(kMessages) : session.title;
        sessions << session;
    }
    // The short sessions take positions 0 to 5 of the same conversation, so each also holds a
    // screenshot and one result of 100 KiB.
    const StoreFigures figures = fillStore(storePath, sessions, [](int session) { return session == 0 ? kMessages : 6; },
                                           [](int, int position) { return longConversationMessage(position); });
    std::printf("%s: %lld messages, %.0f MB of content\n", qPrintable(storePath), static_cast<long long>(figures.messages),
                figures.contentBytes / 1e6);
    return 0;
}

// Takes the reference times on the same open store first, then times the resume from the call to
// the first frame with all rows, and lets the window settle before the final check. A resume that
// is not drawn, or loses rows afterwards, returns 1 without printing figures.
int runResume()
{
    QTemporaryDir folder;
    const QString storePath = folder.path() + QStringLiteral("/sessions.store");
    QMSession stored = QMSession::make(folder.path(), QStringLiteral("bench-coder"), QStringLiteral("bench"));
    // The messages are a second apart and cover 2,000 s, so starting 6,000 s ago keeps all of them
    // in the past.
    stored.createdAt = stored.createdAt.addSecs(-3 * kMessages);
    const StoreFigures figures = fillStore(storePath, {stored}, [](int) { return kMessages; },
                                           [](int, int position) { return longConversationMessage(position); });

    test::ScriptedHttpServer server([](const test::RecordedRequest&) { return test::Reply::status(200, modelsBody()); });
    Window app(server.port(), folder.path());
    if (!app.waitUntilShown())
        return 1;

    // References: reading the rows, and reading and decoding them into messages.
    QElapsedTimer reference;
    reference.start();
    qsizetype rows = app.store->messages(stored.id).size();
    const double readMs = reference.nsecsElapsed() / 1e6;
    reference.restart();
    qsizetype decoded = 0;
    // The rows are read again here, so this time includes reading as well as decoding. `decoded`
    // is also the row count the transcript must reach: a row that cannot be decoded is not
    // expected there.
    for (const QMMessage& row : app.store->messages(stored.id))
        decoded += row.toMessage().has_value() ? 1 : 0;
    const double decodeMs = reference.nsecsElapsed() / 1e6;
    // Taken after the reference reads, so memory they leave behind counts as before the resume.
    const double residentBefore = residentMegabytes();

    bool framed = false;
    double framedMs = 0;
    QElapsedTimer clock;
    QObject::connect(app.window, &QQuickWindow::frameSwapped, app.window, [&] {
        AgentPanelModel* panel = app.panel();
        // Frames of the earlier session or of a partly filled transcript are passed over, and
        // `framed` keeps later frames from replacing the first time.
        if (!framed && panel && panel->session() && panel->session()->storedSession().id == stored.id
            && panel->transcript()->rowCount() == decoded) {
            framed = true;
            framedMs = clock.nsecsElapsed() / 1e6;
        }
    });
    StallMeter meter;
    // The meter runs before the call because resumeSession() blocks the GUI thread while it works:
    // no tick is served until it returns, and the next one is late by that time.
    meter.start();
    clock.start();
    app.state->resumeSession(stored);
    const double callMs = clock.nsecsElapsed() / 1e6;
    // The measurement waits for a swapped frame, so one is asked for explicitly.
    app.window->requestUpdate();
    if (!waitFor([&] { return framed; })) {
        std::fprintf(stderr, "the resumed session was never drawn\n");
        return 1;
    }
    // The meter is still running, so stalls from this later work count in the figure too.
    waitFor([] { return false; }, 2000); // rows made in the background, images decoded
    const double stall = meter.stopMilliseconds();
    AgentPanelModel* panel = app.panel();
    // Checked again, since the work done after the first frame could have changed the rows.
    if (panel->transcript()->rowCount() != decoded) {
        std::fprintf(stderr, "the resumed transcript has %d rows of %lld\n", panel->transcript()->rowCount(),
                     static_cast<long long>(decoded));
        return 1;
    }

    std::printf("resume: %lld stored messages, %.0f MB of content (%d tool results of 100 KB-1 MB, %d screenshots)\n",
                static_cast<long long>(rows), figures.contentBytes / 1e6, largeResultsAmong(kMessages),
                imagesAmong(kMessages));
    std::printf("  resumeSession() returned after %.0f ms; first frame showing it after %.0f ms\n", callMs, framedMs);
    std::printf("  reading the rows alone: %.0f ms (ratio %.1f); reading and decoding them: %.0f ms (ratio %.1f)\n",
                readMs, readMs > 0 ? framedMs / readMs : 0.0, decodeMs, decodeMs > 0 ? framedMs / decodeMs : 0.0);
    std::printf("  longest GUI-thread stall from the call to 2 s after the first frame: %.0f ms (ratio to reading %.2f, "
                "to decoding %.2f)\n",
                stall, readMs > 0 ? stall / readMs : 0.0, decodeMs > 0 ? stall / decodeMs : 0.0);
    std::printf("  resident memory %.0f MB before, %.0f MB after (+%.0f MB for %.0f MB of content); peak %.0f MB\n",
                residentBefore, residentMegabytes(), residentMegabytes() - residentBefore, figures.contentBytes / 1e6,
                peakMegabytes());
    printLoad();
    return 0;
}

} // namespace qm::bench
