// stream: 20,000 small text chunks into the panel; reply: a reply of 1 MB in 100,000 deltas,
// whose per-delta cost must not grow with the reply's length; bubble: the frames drawn while a
// reply goes on streaming with 1 MB already in the streaming bubble, against its first deltas.
#include "bench_app.h"
#include "bench_parts.h"

#include "agent/agent_session.h"
#include "ui/agent/agent_panel_model.h"
#include "backends/serve_backend.h"

#include "scripted_http_server.h"

#include <QTemporaryDir>

#include <array>
#include <cstdio>

namespace qm::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChunks = 20000;
constexpr int kReplyChunks = 100000; // ten characters each: 1 MB

// The text goes into the JSON as it stands, so callers must pass it already escaped. The blank
// line at the end closes the server-sent event.
QByteArray textEvent(const QByteArray& text)
{
    return R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" + text
        + R"("},"finish_reason":null}]})" "\n\n";
}

// Short words, a line break every twelfth.
QByteArray wordEvent(int i)
{
    // The raw \n is two characters in the JSON and one line break once parsed. Each word has 3 to
    // 5 characters with its separator: "w7 " has 3, "w250 " has 5.
    return textEvent("w" + QByteArray::number(i % 1000) + (i % 12 == 11 ? R"(\n)" : " "));
}

// Ten characters of prose, a line break every eighth.
QByteArray replyEvent(int i)
{
    // The number always has five digits, from 10000 to 99999, so "word" and the number make nine
    // characters and the separator the tenth. Delta 7 is "word10007" and a line break. The fixed
    // length lets the other functions turn a count of deltas into a count of characters.
    QByteArray piece = "word" + QByteArray::number(10000 + i % 90000);
    return textEvent(piece.left(9) + (i % 8 == 7 ? R"(\n)" : " "));
}

// Puts the chunks, the finish reason and the end marker into one reply with no pauses, so the
// reader sets the pace.
test::Reply streamReply(int chunks, QByteArray (*event)(int))
{
    test::Reply reply = test::Reply::eventStream();
    for (int i = 0; i < chunks; ++i)
        reply.chunk(event(i));
    reply.chunk(R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                "\n\n");
    reply.chunk("data: [DONE]\n\n");
    return reply.endChunks();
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
    // This loop blocks the calling thread until the stream ends; the token is never cancelled.
    // Only text chunks are counted, so the final chunk with the finish reason does not raise the
    // rate.
    while (auto chunk = stream.next(never))
        texts += std::holds_alternative<chunk::Text>(*chunk) ? 1 : 0;
    return texts / std::chrono::duration<double>(Clock::now() - start).count();
}

// Stalls are in milliseconds. quarterSeconds holds the times since the send at which the quarters
// ended, not their lengths, so a reader has to subtract the one before.
struct StreamedRun {
    double seconds = 0;
    double idleStall = 0;
    double streamingStall = 0;
    double wholeStall = 0;
    double wholeStallAt = 0;
    std::array<double, 4> quarterSeconds{};
    std::array<double, 4> quarterStall{};
    qsizetype committedChars = 0;
};

// Measures the idle GUI thread for a second, then sends one message and follows it to the end. The
// quarters are found from the length of the streaming text against `expectedChars`, so that must
// be close to the real length for them to be of equal size. Returns false if the session is not
// idle again within ten minutes.
bool runInto(Window& app, qsizetype expectedChars, StreamedRun& run)
{
    AgentSession* session = app.state->activeSession();
    StallMeter meter;
    meter.start();
    waitFor([] { return false; }, 1000);
    run.idleStall = meter.stopMilliseconds();

    // Which quarter of the reply has streamed when each stall ends, and when each quarter ended.
    const auto quarterOf = [&] {
        // With 1,000,000 characters expected, 249,999 give quarter 0 and 250,000 give 1. The full
        // length would give 4, so the result is held at 3, the last index of the arrays.
        return std::min<qsizetype>(3, session->streamingText().size() * 4 / std::max<qsizetype>(1, expectedChars));
    };
    QElapsedTimer clock;
    int quarter = 0;
    meter.onTick = [&](double, double late) {
        const int now = int(quarterOf());
        run.quarterStall[now] = std::max(run.quarterStall[now], late);
    };
    QObject::connect(session, &AgentSession::streamingTextChanged, session, [&] {
        const int now = int(quarterOf());
        // One change of the text can pass more than one boundary, so every quarter left behind
        // gets the same end time.
        while (quarter < now)
            run.quarterSeconds[quarter++] = clock.nsecsElapsed() / 1e9;
    });
    // -1 means not taken yet. The first status other than streaming fixes the value, so that later
    // stalls, such as those from committing the reply, count only in wholeStall.
    run.streamingStall = -1;
    QObject::connect(session, &AgentSession::statusChanged, session, [&] {
        if (run.streamingStall < 0 && session->status().kind != AgentStatus::Kind::streaming) {
            run.streamingStall = meter.worstSoFarMilliseconds();
            // The last quarter is always closed here and not by the text handler, because
            // quarterOf never goes above 3.
            while (quarter < 4)
                run.quarterSeconds[quarter++] = clock.nsecsElapsed() / 1e9;
        }
    });
    // Starting again clears the worst value of the idle second; onTick stays set.
    meter.start();
    clock.start();
    session->send(QStringLiteral("go"));
    const bool ended = waitFor([&] { return !session->isBusy() && session->status().kind == AgentStatus::Kind::idle; }, 600000);
    run.seconds = clock.nsecsElapsed() / 1e9;
    run.wholeStall = meter.stopMilliseconds();
    run.wholeStallAt = meter.worstAtSeconds();
    meter.onTick = nullptr;
    if (!ended) {
        std::fprintf(stderr, "the run did not end\n");
        return false;
    }
    const Message& last = session->messages().last();
    // Only composite content is measured; for any other kind the count stays 0.
    if (const auto* composite = std::get_if<content::Composite>(&last.content))
        run.committedChars = composite->text.value_or(QString()).size();
    return true;
}

} // namespace

// The server tells requests by path: the model list for /models and the scripted stream for
// anything else. The bare backend and the panel therefore read the same stream.
int runStream()
{
    test::ScriptedHttpServer server([](const test::RecordedRequest& request) {
        if (request.path.endsWith("/models"))
            return test::Reply::status(200, modelsBody());
        return streamReply(kChunks, wordEvent);
    });
    // Measured before the window exists, so that no GUI work takes part in the reference.
    const double aloneRate = backendAloneRate(server.port());
    QTemporaryDir folder;
    Window app(server.port(), folder.path());
    StreamedRun run;
    // Five characters is the longest a word event gets, so the expected length is slightly above
    // the real one. That only shifts the quarters, which this part does not print.
    if (!app.waitUntilShown() || !runInto(app, 5 * kChunks, run))
        return 1;
    // The time runs until the session is idle, so committing the reply lowers this rate too.
    const double rate = kChunks / run.seconds;
    std::printf("stream: %d chunks into the panel in %.2f s\n", kChunks, run.seconds);
    std::printf("  longest GUI stall while streaming %.1f ms (idle GUI thread: %.1f ms; ratio %.1f)\n",
                run.streamingStall, run.idleStall, run.idleStall > 0 ? run.streamingStall / run.idleStall : 0.0);
    std::printf("  longest GUI stall of the whole run %.1f ms, ending %.2f s into it (the finished reply becomes a "
                "transcript row at the end)\n",
                run.wholeStall, run.wholeStallAt);
    std::printf("  %.0f chunks/s (ServeBackend alone: %.0f chunks/s; ratio %.2f)\n", rate, aloneRate, rate / aloneRate);
    printLoad();
    return 0;
}

int runReply()
{
    test::ScriptedHttpServer server([](const test::RecordedRequest& request) {
        if (request.path.endsWith("/models"))
            return test::Reply::status(200, modelsBody());
        return streamReply(kReplyChunks, replyEvent);
    });
    const double aloneRate = backendAloneRate(server.port());
    QTemporaryDir folder;
    Window app(server.port(), folder.path());
    StreamedRun run;
    // Ten characters for each delta make this exact, so a quarter of the characters is also a
    // quarter of the deltas.
    const qsizetype chars = 10LL * kReplyChunks;
    if (!app.waitUntilShown() || !runInto(app, chars, run))
        return 1;
    std::printf("reply: %d deltas, %.1f MB of text, into the panel in %.2f s (%.0f deltas/s; ServeBackend alone %.0f/s, "
                "ratio %.2f)\n",
                kReplyChunks, chars / 1e6, run.seconds, kReplyChunks / run.seconds, aloneRate,
                kReplyChunks / run.seconds / aloneRate);
    double previous = 0;
    std::array<double, 4> rates{};
    for (int q = 0; q < 4; ++q) {
        // Each quarter holds 25,000 deltas. If one ended at 2.0 s and the next at 4.5 s, the rate
        // is 25,000 / 2.5 = 10,000 a second. The lower limit avoids dividing by zero when two
        // quarters ended at the same moment.
        rates[q] = (kReplyChunks / 4) / std::max(1e-6, run.quarterSeconds[q] - previous);
        previous = run.quarterSeconds[q];
        std::printf("  quarter %d: %.0f deltas/s, longest GUI stall %.1f ms\n", q + 1, rates[q], run.quarterStall[q]);
    }
    std::printf("  last quarter against the first: rate ratio %.2f, stall ratio %.1f (a constant per-delta cost gives "
                "about 1)\n",
                rates[3] / rates[0], run.quarterStall[0] > 0 ? run.quarterStall[3] / run.quarterStall[0] : 0.0);
    std::printf("  committing the reply: longest stall of the whole run %.1f ms at %.2f s; idle GUI thread %.1f ms\n",
                run.wholeStall, run.wholeStallAt, run.idleStall);
    std::printf("  committed reply %lld characters; resident memory %.0f MB, peak %.0f MB\n",
                static_cast<long long>(run.committedChars), residentMegabytes(), peakMegabytes());
    printLoad();
    return 0;
}

// Compares frames and items in two equally paced stretches of one reply, with the megabyte between
// them. The reply is left unfinished on purpose, so the text stays in the streaming bubble until
// the figures are taken, and the part stops it itself at the end.
int runBubble()
{
    // Deltas 8 ms apart, as a model writes, before and after the megabyte that comes at once.
    constexpr int kPaced = 250;
    // The phases are told apart by text length: the first ends at 2,500 characters, the second at
    // 1,002,500, and the whole reply has 1,005,000.
    constexpr qsizetype kSmallEnd = 10 * kPaced;
    constexpr qsizetype kLargeEnd = kSmallEnd + 10LL * kReplyChunks;
    test::ScriptedHttpServer server([](const test::RecordedRequest& request) {
        if (request.path.endsWith("/models"))
            return test::Reply::status(200, modelsBody());
        test::Reply reply = test::Reply::eventStream();
        // One counter runs through all three loops, so the words and line breaks go on without a
        // restart.
        int i = 0;
        for (int n = 0; n < kPaced; ++n)
            reply.chunk(replyEvent(i++)).pause(8);
        for (int n = 0; n < kReplyChunks; ++n)
            reply.chunk(replyEvent(i++));
        reply.pause(3000); // the panel takes the megabyte in before the paced deltas go on
        for (int n = 0; n < kPaced; ++n)
            reply.chunk(replyEvent(i++)).pause(8);
        return reply.stall(); // the bubble stays while the figures are taken
    });
    QTemporaryDir folder;
    Window app(server.port(), folder.path());
    if (!app.waitUntilShown())
        return 1;
    AgentSession* session = app.state->activeSession();
    struct Phase {
        int frames = 0;
        double frameMs = 0;
        double stallMs = 0; // the longest GUI-thread stall
        ItemCount items;
    };
    std::array<Phase, 3> phases; // the first paced deltas, the megabyte, the paced deltas after it
    // A length of 2,499 is still phase 0, 2,500 is phase 1 and 1,002,500 is phase 2. Frames,
    // stalls and item counts are all sorted by this one test.
    const auto phaseOf = [&] {
        const qsizetype size = session->streamingText().size();
        return size < kSmallEnd ? 0 : size < kLargeEnd ? 1 : 2;
    };
    const auto countNow = [&] { return countItems(app.window->contentItem(), "QQuickTextEdit"); };
    QElapsedTimer frame;
    // Context object for the connections below. It is declared after the variables their handlers
    // capture, so it is destroyed first and the connections end while those variables still exist.
    const QObject frameGuard;
    // Direct, so the clock starts as the signal is emitted; a queued call would measure the wait
    // in the event queue as well.
    QObject::connect(app.window, &QQuickWindow::beforeSynchronizing, &frameGuard, [&] { frame.start(); },
                     Qt::DirectConnection);
    QObject::connect(app.window, &QQuickWindow::frameSwapped, &frameGuard, [&] {
        // Skips frames before the first synchronisation and those without streaming text, which
        // would otherwise count as first deltas.
        if (!frame.isValid() || session->streamingText().isEmpty())
            return;
        Phase& phase = phases[std::size_t(phaseOf())];
        phase.frames += 1;
        phase.frameMs += frame.nsecsElapsed() / 1e6;
    }, Qt::DirectConnection);
    QObject::connect(session, &AgentSession::streamingTextChanged, &frameGuard, [&] {
        // Counts once, at the first change that leaves phase 0, when the bubble holds about 2,500
        // characters. Zero items can stand for not counted yet, because countItems always includes
        // the root.
        if (phaseOf() > 0 && phases[0].items.items == 0)
            phases[0].items = countNow();
    });

    StallMeter meter;
    meter.onTick = [&](double, double late) {
        Phase& phase = phases[std::size_t(phaseOf())];
        phase.stallMs = std::max(phase.stallMs, late);
    };
    meter.start();
    session->send(QStringLiteral("go"));
    const qsizetype total = kLargeEnd + 10 * kPaced;
    // Waits on the panel's text rather than the session's, since the panel is what gets drawn. The
    // margin of 20 characters is two deltas.
    if (!waitFor([&] { return app.panel()->streaming()->text().size() >= total - 20; }, 600000)) {
        std::fprintf(stderr, "the reply did not arrive\n");
        return 1;
    }
    // Draws the latest text first, so that the items counted below include it.
    nextFrameMilliseconds(app.window);
    meter.stopMilliseconds();
    meter.onTick = nullptr;
    phases[2].items = countNow();
    const int settled = app.panel()->streaming()->blocks()->rowCount();
    const auto mean = [](const Phase& phase) { return phase.frames ? phase.frameMs / phase.frames : 0.0; };
    std::printf("bubble: frames while a reply streams, with 1 MB already in the streaming bubble (%d settled blocks) "
                "against its first deltas\n",
                settled);
    const char* names[] = {"first deltas", "the megabyte", "after 1 MB"};
    for (std::size_t p : {0u, 1u, 2u}) {
        std::printf("  %-13s %4d frames at %.2f ms (synchronise to swap), longest GUI stall %.1f ms", names[p],
                    phases[p].frames, mean(phases[p]), phases[p].stallMs);
        // Items are not counted during the megabyte, so its line leaves them out.
        if (p != 1)
            std::printf("; %5d items, %4d text items", phases[p].items.items, phases[p].items.ofType);
        std::printf("\n");
    }
    std::printf("  after 1 MB against the first deltas: frame time ratio %.2f, items ratio %.2f, text items ratio "
                "%.2f\n",
                mean(phases[0]) > 0 ? mean(phases[2]) / mean(phases[0]) : 0.0,
                phases[0].items.items ? double(phases[2].items.items) / phases[0].items.items : 0.0,
                phases[0].items.ofType ? double(phases[2].items.ofType) / phases[0].items.ofType : 0.0);
    printLoad();
    // The server never finishes this reply, so it is stopped here before the window is taken down.
    app.panel()->stop();
    return 0;
}

} // namespace qm::bench
