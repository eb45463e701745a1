/*
 * Runs sessions against a backend that hands out a scripted reply piece by piece, each piece after
 * its own delay, and checks when silence ends a run. The fixture cuts the stall time-out to one
 * second, so the tests can wait it out in real time. They cover silence after output, output that
 * keeps coming, and silence in streams that are left alone. A notice among the session's messages
 * is what tells a stall stop from any other end.
 */
#include "session_fixture.h"

#include "agent/session_texts.h"

namespace qmtest {
namespace {

using Timed = TricklingBackend::Timed;

class StallWatchdogTest : public SessionFixture {
protected:
    // A one-second stall time-out, checked every 50 ms.
    std::unique_ptr<AgentSession> makeWatchedSession(const QString& backendId, QList<QList<Timed>> replies)
    {
        backend = std::make_shared<TricklingBackend>(backendId, std::move(replies));
        AgentSessionOptions options;
        options.stallTimeoutSeconds = 1.0;
        options.stallCheckIntervalSeconds = 0.05;
        return makeSession(backend, {}, options);
    }

    static bool hasStallNotice(const AgentSession& session)
    {
        for (const Message& message : session.messages()) {
            // Only the start is compared, because the number of seconds follows it and kStallEnd
            // comes after that.
            if (textOf(message).startsWith(session_texts::kStallStart))
                return true;
        }
        return false;
    }

    std::shared_ptr<TricklingBackend> backend;
};

TEST_F(StallWatchdogTest, SilenceAfterOutputStopsTheRunWithANotice)
{
    auto session = makeWatchedSession(QStringLiteral("serve-127.0.0.1-8080"),
                                      {{{0ms, Step::text(QStringLiteral("Working"))}, {0ms, Step::stall()}}});
    EXPECT_TRUE(session->hasStallWatchdog());
    session->send(QStringLiteral("go"));
    ASSERT_TRUE(waitUntil([&] { return hasStallNotice(*session); }, 10s));
    // Checked before waiting for the run's end: the session must already be idle when the notice
    // appears.
    EXPECT_EQ(session->status(), AgentStatus::idle());
    ASSERT_TRUE(waitForRunEnd(*session));
    // The notice comes before the partial answer, although that text arrived first. The "1" is the
    // time-out of 1.0 s, written without decimals.
    EXPECT_EQ(shape(session->messages()),
              (QStringList{QStringLiteral("user|go"),
                           QStringLiteral("assistant|") + session_texts::kStallStart + QStringLiteral("1")
                               + session_texts::kStallEnd,
                           QStringLiteral("assistant|Working")}));
    // Neither the notice nor the stopped turn is stored.
    EXPECT_EQ(store->messageCount(session->storedSession().id), 1);
}

TEST_F(StallWatchdogTest, OutputThatKeepsFlowingIsNeverStopped)
{
    // 1.5 s of output in pieces 250 ms apart: longer than the time-out, but never silent for it.
    QList<Timed> reply;
    for (int i = 0; i < 6; ++i)
        reply << Timed{250ms, Step::text(QStringLiteral("."))};
    reply << Timed{0ms, Step::done()};
    auto session = makeWatchedSession(QStringLiteral("serve-127.0.0.1-8080"), {reply});
    session->send(QStringLiteral("go"));
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_FALSE(hasStallNotice(*session));
    // Six dots mean that the whole reply landed; a stop part way would have left fewer.
    EXPECT_EQ(rowText(session->messages().last()), QStringLiteral("......"));
}

TEST_F(StallWatchdogTest, QuietStreamsThatAreNotWatchedGoOn)
{
    struct Case {
        const char* name;
        QString backendId;
        bool outputFirst;
    };
    const Case cases[] = {
        {"a model silent from the start", QStringLiteral("serve-127.0.0.1-8080"), false},
        {"the on-device backend", QString::fromLatin1(AgentSession::kOnDeviceBackendID), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<Timed> reply;
        if (c.outputFirst)
            reply << Timed{0ms, Step::text(QStringLiteral("Working"))};
        reply << Timed{0ms, Step::stall()};
        auto session = makeWatchedSession(c.backendId, {reply});
        session->send(QStringLiteral("go"));
        // The quiet spell must be measured on a stream that is already running, so wait for that
        // first.
        ASSERT_TRUE(waitUntil([&] { return session->status() == AgentStatus::streaming(); }));
        // A watched stream would be stopped after about 1.05 s, the time-out plus one check, so
        // 1.5 s of silence is enough to tell.
        serveEvents(1500ms);
        EXPECT_EQ(session->status(), AgentStatus::streaming());
        EXPECT_FALSE(hasStallNotice(*session));
        // The stalled reply has no end of its own, so the run is stopped by hand before the next
        // case.
        session->stop();
        ASSERT_TRUE(waitForRunEnd(*session));
    }
}

} // namespace
} // namespace qmtest
