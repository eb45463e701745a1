// sessions: the list of recent sessions (the header's resume menu) over a store of 500 sessions.
#include "bench_app.h"
#include "bench_parts.h"
#include "bench_store.h"

#include "ui/agent/agent_panel_model.h"

#include "scripted_http_server.h"

#include <QTemporaryDir>

#include <cstdio>

namespace qm::bench {

namespace {

constexpr int kSessions = 500;
constexpr int kRounds = 10;

int messagesOf(int session)
{
    // Gives 1 to 400 messages in a mixed order: session 0 has 1, session 1 has 38 and session 11
    // has 407 % 400 + 1 = 8. Since 37 and 400 share no factor, the first 400 sessions all differ
    // in length.
    return 1 + (session * 37) % 400;
}

} // namespace

int runSessions()
{
    QTemporaryDir folder;
    QList<QMSession> sessions;
    for (int i = 0; i < kSessions; ++i) {
        QMSession session = QMSession::make(folder.path(), QStringLiteral("bench-coder"), QStringLiteral("bench"));
        // Sessions start ten minutes apart from 30 days ago; the last begins about three and a
        // half days after the first, so all lie in the past. The update an hour later falls after
        // the last message, as even 400 messages cover less than 400 s.
        session.createdAt = session.createdAt.addDays(-30).addSecs(i * 600);
        session.updatedAt = session.createdAt.addSecs(3600);
        sessions << session;
    }
    const StoreFigures figures = fillStore(folder.path() + QStringLiteral("/sessions.store"), sessions, messagesOf,
                                           [](int, int position) {
                                               return Message::make(position % 2 ? Role::assistant : Role::user,
                                                                    content::Text{QStringLiteral("message %1").arg(position)});
                                           });

    test::ScriptedHttpServer server([](const test::RecordedRequest&) { return test::Reply::status(200, modelsBody()); });
    Window app(server.port(), folder.path());
    if (!app.waitUntilShown())
        return 1;

    QElapsedTimer clock;
    clock.start();
    // The sizes are summed over all rounds and divided by their number when printed, just as the
    // times are.
    qsizetype fetched = 0;
    for (int round = 0; round < kRounds; ++round)
        fetched += app.store->fetchAllSessions().size();
    const double fetchMs = clock.nsecsElapsed() / 1e6 / kRounds;

    clock.restart();
    qsizetype listed = 0;
    // Each round fetches the recent sessions anew and looks the panel up in the window, so the
    // time covers both as well as making the entries.
    for (int round = 0; round < kRounds; ++round)
        listed += app.panel()->resumeMenuEntries(app.state->recentSessionList()).size();
    const double listMs = clock.nsecsElapsed() / 1e6 / kRounds;

    std::printf("sessions: %d stored sessions with %lld messages; the resume menu lists %lld\n", kSessions,
                static_cast<long long>(figures.messages), static_cast<long long>(listed / kRounds));
    // The ratio shows what the menu costs beyond reading the session rows; it prints 0.0 if the
    // reading time is 0.
    std::printf("  the menu's entries in %.1f ms (reading the %lld session rows alone: %.1f ms; ratio %.1f)\n", listMs,
                static_cast<long long>(fetched / kRounds), fetchMs, fetchMs > 0 ? listMs / fetchMs : 0.0);
    printLoad();
    return 0;
}

} // namespace qm::bench
