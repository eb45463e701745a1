// transcript: scrolling page by page through a resumed transcript and appending rows to it, for
// 3,000 messages against 100 (the reference, in the same window).
#include "bench_app.h"
#include "bench_parts.h"
#include "bench_store.h"

#include "agent/agent_session.h"
#include "ui/agent/agent_panel_model.h"
#include "ui/agent/transcript_view_model.h"

#include "scripted_http_server.h"

#include <QQuickItem>
#include <QTemporaryDir>

#include <cstdio>

namespace qm::bench {

namespace {

// Used both to fill the store and as the row count measure() waits for. The two uses must agree,
// or the wait for the session fails.
constexpr int kShort = 100;
constexpr int kLong = 3000;
constexpr int kAppends = 30;

// The figures of one session. The worst append is a running maximum that starts from 0, so each
// call of measure() needs a fresh object.
struct Figures {
    int pages = 0;
    double meanPageMs = 0;
    double worstPageMs = 0;
    double meanAppendMs = 0;
    double worstAppendMs = 0;
    double residentShownMb = 0;
    double residentAfterMb = 0;
};

// Resumes the session in the shared window, then scrolls through it, then appends to it. Appending
// comes last because it adds kAppends rows, and the scroll should cover exactly `messages` of
// them. Returns false, with the figures untouched, when the session does not show up in time.
bool measure(Window& app, const QMSession& session, int messages, Figures& figures)
{
    app.state->resumeSession(session);
    // The id is compared as well as the row count, since the panel may still hold the session
    // measured before. The panel and its session can be null while the switch is under way.
    if (!waitFor([&] {
            AgentPanelModel* panel = app.panel();
            return panel && panel->session() && panel->session()->storedSession().id == session.id
                && panel->transcript()->rowCount() == messages;
        })) {
        std::fprintf(stderr, "the session of %d messages was not shown\n", messages);
        return false;
    }
    // Let a frame pass first, so that the memory reading includes what drawing the first rows
    // takes.
    nextFrameMilliseconds(app.window);
    figures.residentShownMb = residentMegabytes();
    QQuickItem* list = app.find(QStringLiteral("transcript"));
    const ScrollFigures scrolled = scrollThrough(app.window, list);
    figures.pages = scrolled.pages;
    figures.meanPageMs = scrolled.meanFrameMs;
    figures.worstPageMs = scrolled.worstFrameMs;
    figures.residentAfterMb = residentMegabytes();

    // Back at the end, as a person would be to see the rows come.
    list->setProperty("followsEnd", true);
    QMetaObject::invokeMethod(list, "scrollToBottom");
    nextFrameMilliseconds(app.window);
    AgentSession* active = app.panel()->session();
    double total = 0;
    for (int i = 0; i < kAppends; ++i) {
        QElapsedTimer clock;
        clock.start();
        active->transcript()->append(Message::make(
            Role::assistant, content::Text{QStringLiteral("An appended reply %1, a line or two long.").arg(i)}));
        // The row is drawn, and the list scrolled to it, in the first frame after the append.
        nextFrameMilliseconds(app.window, 2000);
        // Covers building the message, appending it and waiting for the frame: 16,700,000 ns
        // become 16.7 ms.
        const double ms = clock.nsecsElapsed() / 1e6;
        total += ms;
        figures.worstAppendMs = std::max(figures.worstAppendMs, ms);
    }
    figures.meanAppendMs = total / kAppends;
    return true;
}

} // namespace

int runTranscript()
{
    QTemporaryDir folder;
    QMSession shortOne = QMSession::make(folder.path(), QStringLiteral("bench-coder"), QStringLiteral("bench"));
    QMSession longOne = QMSession::make(folder.path(), QStringLiteral("bench-coder"), QStringLiteral("bench"));
    // Four seconds back for each message of the long session: 4 * 3000 = 12,000 s, or 3 h 20 min.
    // The short session moves by the same amount, so the two do not differ in age. This has to
    // come before the list below, which takes copies.
    longOne.createdAt = longOne.createdAt.addSecs(-4 * kLong);
    shortOne.createdAt = shortOne.createdAt.addSecs(-4 * kLong);
    // The order matters: the callback below gives index 0 kShort messages and the other index
    // kLong.
    const QList<QMSession> sessions{shortOne, longOne};
    fillStore(folder.path() + QStringLiteral("/sessions.store"), sessions,
              [](int session) { return session == 0 ? kShort : kLong; },
              [](int, int position) { return longConversationMessage(position); });

    // Declared before the window, which uses its port, and so destroyed after it.
    test::ScriptedHttpServer server([](const test::RecordedRequest&) { return test::Reply::status(200, modelsBody()); });
    Window app(server.port(), folder.path());
    if (!app.waitUntilShown())
        return 1;
    // Read once the window is up but before a session is resumed, so it is the baseline for the
    // later readings.
    const double residentBefore = residentMegabytes();
    Figures small;
    Figures large;
    // The short session runs first, so the memory figures of the long one include whatever the
    // short one left behind. A failure of the first skips the second.
    if (!measure(app, shortOne, kShort, small) || !measure(app, longOne, kLong, large))
        return 1;
    std::printf("transcript: %d messages against %d (same window, one after the other)\n", kLong, kShort);
    std::printf("  scrolling by 0.9 pages: %d pages, %.1f ms a frame, worst %.1f ms (%d pages: %.1f ms, worst %.1f "
                "ms; ratio of means %.2f)\n",
                large.pages, large.meanPageMs, large.worstPageMs, small.pages, small.meanPageMs, small.worstPageMs,
                small.meanPageMs > 0 ? large.meanPageMs / small.meanPageMs : 0.0);
    std::printf("  appending a row until it is drawn: %.1f ms, worst %.1f ms (%.1f ms, worst %.1f ms; ratio %.2f)\n",
                large.meanAppendMs, large.worstAppendMs, small.meanAppendMs, small.worstAppendMs,
                small.meanAppendMs > 0 ? large.meanAppendMs / small.meanAppendMs : 0.0);
    std::printf("  resident memory %.0f MB with no transcript; the short one shown %.0f MB, scrolled through %.0f MB; "
                "the long one shown %.0f MB, scrolled through %.0f MB (peak %.0f MB)\n",
                residentBefore, small.residentShownMb, small.residentAfterMb, large.residentShownMb,
                large.residentAfterMb, peakMegabytes());
    printLoad();
    return 0;
}

} // namespace qm::bench
