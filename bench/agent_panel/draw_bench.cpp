// draw: finished replies in the transcript. A transcript of 3,000 blocks (150 replies of 40 KB)
// and one reply of 1 MB are resumed and scrolled through page by page, against a short
// conversation in the same window: items in the window, text items among them, frame time.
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

constexpr int kShortMessages = 10;
// A question precedes each reply, so this session stores 300 messages.
constexpr int kBlockReplies = 150;
constexpr qsizetype kBlockReplyChars = 40 * 1000;
constexpr qsizetype kLongReplyChars = 1000 * 1000;

// Prose lines of about 80 characters up to `chars`.
QString replyText(qsizetype chars, int seed)
{
    QString text;
    text.reserve(chars + 100);
    // Only whole lines are added, so the text may run past `chars` by less than one line; the
    // reserve leaves room for that.
    for (int line = 0; text.size() < chars; ++line)
        text += QStringLiteral("Line %1 of reply %2: the check compares the wrong value; change it.\n").arg(line).arg(seed);
    return text;
}

// The name comes first so that a list entry can be made from the name alone, with the figures at
// zero until show() fills them in.
struct Shown {
    QString name;
    double firstFrameMs = 0; // from the resume call to the first frame after loading
    ItemCount counts;
    ScrollFigures scrolled;
};

// Resumes one session and fills in its figures. `rows` is the number of stored messages, since the
// transcript is expected to have one row for each. It returns false if that state is not reached
// within waitFor's default minute.
bool show(Window& app, const QMSession& session, int rows, Shown& shown)
{
    QElapsedTimer clock;
    clock.start();
    app.state->resumeSession(session);
    // The panel may still show the previous session, so the id is compared as well as the loading
    // state and the row count. The panel is looked up on each try and may be null.
    if (!waitFor([&] {
            AgentPanelModel* panel = app.panel();
            return panel && panel->session() && panel->session()->storedSession().id == session.id
                && !panel->session()->isLoading() && panel->transcript()->rowCount() == rows;
        })) {
        std::fprintf(stderr, "the session %s was not shown\n", qPrintable(shown.name));
        return false;
    }
    nextFrameMilliseconds(app.window);
    shown.firstFrameMs = clock.nsecsElapsed() / 1e6;
    // The condition is never true, so this serves events for 1.5 s. The first-frame time is
    // already taken and does not include it.
    waitFor([] { return false; }, 1500); // blocks made in the background
    // Counted before scrolling, while the window still holds what it made for the place where the
    // transcript opened.
    shown.counts = countItems(app.window->contentItem(), "QQuickTextEdit");
    shown.scrolled = scrollThrough(app.window, app.find(QStringLiteral("transcript")));
    return true;
}

void print(const Shown& shown, const Shown& reference)
{
    std::printf("  %-22s %6d items, %5d text items; first frame %.0f ms; %4d pages at %.1f ms a frame, worst %.1f ms "
                "(ratio of means %.2f)\n",
                qPrintable(shown.name), shown.counts.items, shown.counts.ofType, shown.firstFrameMs, shown.scrolled.pages,
                shown.scrolled.meanFrameMs, shown.scrolled.worstFrameMs,
                reference.scrolled.meanFrameMs > 0 ? shown.scrolled.meanFrameMs / reference.scrolled.meanFrameMs : 0.0);
}

} // namespace

int runDraw()
{
    // Declared before the window, so the folder is removed only after the window has closed its
    // store.
    QTemporaryDir folder;
    QList<QMSession> sessions;
    for (int i = 0; i < 3; ++i)
        sessions << QMSession::make(folder.path(), QStringLiteral("bench-coder"), QStringLiteral("bench"));
    // 10, 300 and 2 messages. The same numbers serve as the row counts that show() waits for, so
    // the store and the check cannot drift apart.
    const QList<int> counts{kShortMessages, 2 * kBlockReplies, 2};
    fillStore(folder.path() + QStringLiteral("/sessions.store"), sessions, [&](int session) { return counts[session]; },
              [](int session, int position) {
                  // Even positions are questions and odd ones replies, so the last session is one
                  // question and its single long reply.
                  if (position % 2 == 0)
                      return Message::make(Role::user, content::Text{QStringLiteral("Question %1?").arg(position)});
                  const qsizetype chars = session == 0 ? 300 : session == 1 ? kBlockReplyChars : kLongReplyChars;
                  return Message::make(Role::assistant, content::Text{replyText(chars, position)});
              });

    // No message is sent in this part, so the model list is the answer to every request.
    test::ScriptedHttpServer server([](const test::RecordedRequest&) { return test::Reply::status(200, modelsBody()); });
    Window app(server.port(), folder.path());
    if (!app.waitUntilShown())
        return 1;
    QList<Shown> shown{{QStringLiteral("short conversation")},
                       {QStringLiteral("3,000 blocks")},
                       {QStringLiteral("one 1 MB reply")}};
    // All three go through the same window one after the other; the first that fails to show ends
    // the part with status 1 and no figures.
    for (int i = 0; i < 3; ++i) {
        if (!show(app, sessions[i], counts[i], shown[i]))
            return 1;
    }
    std::printf("draw: finished replies, scrolled through page by page (ratios against the short conversation)\n");
    for (const Shown& each : shown)
        print(each, shown[0]);
    printLoad();
    return 0;
}

} // namespace qm::bench
