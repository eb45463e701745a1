// The GUI thread's longest stall with stored conversations at scale, beside a reference store of
// ordinary size measured in the same run: listing the resume menu (10,000 conversations against
// 100; and against reading every session, as the menu did), opening the store, resuming a conversation (20,000 messages with 20 MB pastes and 200 screenshots against
// 200 messages) into a session and the transcript's view-model, and storing one 20 MB tool
// result through the store (against a short one), and through the store's writing thread as a
// session writes a row this large (against writing it on the GUI thread). Also prints how much the resident memory grew while
// resuming, and the peak of the history load against reading the history whole before decoding.
//   bench_long_history [scale]   (scale divides the long store's sizes, for a quick look)
#include "long_store.h"

#include "../process_status.h"
#include "bench_app.h"
#include "agent/agent_session.h"
#include "agent/context_window.h"
#include "agent/system_prompt.h"
#include "backends/make_backend.h"
#include "model/session_store.h"
#include "model/stored_history.h"
#include "model/stored_history_loader.h"
#include "ui/agent/message_images.h"
#include "ui/agent/transcript_view_model.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <variant>

namespace {

// The GUI thread's longest stall (StallMeter) while `work` runs and the event loop serves what it
// started, until `done` holds, and the whole time taken.
struct Stall {
    qint64 longestMs = 0;
    qint64 totalMs = 0;
};

Stall measureStall(const std::function<void()>& work, const std::function<bool()>& done = [] { return true; })
{
    qm::bench::StallMeter meter;
    QElapsedTimer total;
    total.start();
    meter.start();
    QTimer::singleShot(0, work);
    // Served a little past the end, so reports posted at the end count too.
    QElapsedTimer afterDone;
    while (!afterDone.isValid() || afterDone.elapsed() < 200) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!afterDone.isValid() && total.elapsed() > 20 && done())
            afterDone.start();
    }
    return {qint64(meter.stopMilliseconds()), total.elapsed()};
}

std::unique_ptr<qm::SessionStore> openStore(const QString& path)
{
    auto opened = qm::SessionStore::open(path);
    if (!std::holds_alternative<std::unique_ptr<qm::SessionStore>>(opened))
        throw qm::StoreError(std::get<qm::StoreOpenFailure>(opened).reason);
    return std::move(std::get<std::unique_ptr<qm::SessionStore>>(opened));
}

// The agent thread's compaction checks before each request of a run on a resumed history, the
// model reporting no usage (so the window's estimate is what counts): the window as it counts,
// against counting every message afresh with the grapheme finder before every request, as the
// check did before.
struct TrimFigures {
    qint64 windowMs = 0;
    qint64 recountMs = 0;
};

std::int64_t recountWithFinder(const QList<qm::Message>& window)
{
    std::int64_t total = 0;
    for (const qm::Message& message : window) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, message.promptText());
        std::int64_t graphemes = 0;
        while (finder.toNextBoundary() != -1)
            ++graphemes;
        total += graphemes / 4;
        if (const auto* input = std::get_if<qm::content::UserInput>(&message.content)) {
            for (const QByteArray& image : input->imageData)
                total += qm::imageTokenCost(image);
        }
    }
    return total;
}

// Five requests: the user pastes a file of `pasteBytes`, then four tool calls and results.
TrimFigures measureTrimming(const QList<qm::Message>& history, qint64 pasteBytes, std::int64_t limit)
{
    const auto run = [&](const std::function<std::int64_t(const qm::ContextWindow&)>& estimate) {
        qm::ContextWindow window;
        window.seed(qm::systemPromptMessage(QStringLiteral("/p")), history);
        QElapsedTimer clock;
        clock.start();
        for (int request = 0; request < 5; ++request) {
            if (request == 0) {
                window.append(qm::Message::make(qm::Role::user, qm::content::Text{QString(pasteBytes, u'p')}));
            } else {
                const QString id = QStringLiteral("call-%1").arg(request);
                window.append(qm::Message::make(
                    qm::Role::assistant,
                    qm::content::ToolCalls{{qm::ToolCall{id, QStringLiteral("read_file"), R"({"path":"a.txt"})"}}}));
                window.append(qm::Message::make(qm::Role::tool, qm::content::ToolResultContent{{id, false, QStringLiteral("ok")}}));
            }
            if (double(estimate(window)) / double(limit) > 0.7)
                window.compact();
        }
        return clock.elapsed();
    };
    TrimFigures figures;
    figures.windowMs = run([](const qm::ContextWindow& window) { return window.estimatedTokens(); });
    figures.recountMs = run([](const qm::ContextWindow& window) { return recountWithFinder(window.messages()); });
    return figures;
}

struct Figures {
    TrimFigures trim;
    Stall open;
    Stall menu;
    Stall menuWhole;
    Stall resume;
    Stall store;
    Stall storeInBackground;
    Stall encode;
    long rssGrowthMiB = 0;
    long peakGrowthMiB = 0;
    long wholeReadPeakMiB = 0;
    long batchedLoadPeakMiB = 0;
    qsizetype rows = 0;
};

// Starts the peak resident size (VmHWM) again from the current size.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// What the resume menu reads: the thirty newest sessions with messages and their counts.
void listResumeMenu(const qm::SessionStore& store)
{
    for (const qm::QMSession& session : store.fetchRecentSessionsWithMessages(30, std::nullopt))
        store.messageCount(session.id);
}

// The same as it was read before: every session with messages, sorted here.
void listResumeMenuWhole(const qm::SessionStore& store)
{
    QList<qm::QMSession> sessions = store.fetchSessionsWithMessages();
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const qm::QMSession& a, const qm::QMSession& b) { return a.updatedAt > b.updatedAt; });
    for (qsizetype i = 0; i < std::min<qsizetype>(30, sessions.size()); ++i)
        store.messageCount(sessions.at(i).id);
}

Figures measure(const QString& folder, const qm::bench::LongStoreShape& shape, qint64 storedBytes)
{
    const qm::bench::LongStore written = qm::bench::writeLongStore(folder + QStringLiteral("/sessions.store"), shape);
    Figures figures;
    std::unique_ptr<qm::SessionStore> store;
    figures.open = measureStall([&] { store = openStore(written.path); });
    figures.menu = measureStall([&] { listResumeMenu(*store); });
    figures.menuWhole = measureStall([&] { listResumeMenuWhole(*store); });

    qm::QMSession stored;
    for (const qm::QMSession& session : store->fetchAllSessions()) {
        if (session.id == written.longSession)
            stored = session;
    }
    qm::ModelInfo model;
    model.huggingFaceRepo = model.displayName = QStringLiteral("qwen/qwen3-coder");
    model.contextLength = 32768;
    // Never contacted: nothing is sent.
    const auto backend = qm::makeBackend(
        qm::DiscoveredBackend::make(qm::DiscoveredBackend::Kind::lmStudio, QStringLiteral("127.0.0.1"), 9, true),
        std::nullopt);
    malloc_trim(0);
    const long rssBefore = qm::bench::statusKiB("VmRSS:");
    resetPeak();
    const long peakBefore = qm::bench::statusKiB("VmHWM:");
    std::unique_ptr<qm::AgentSession> session;
    qm::TranscriptViewModel transcript(std::make_shared<qm::MessageImageStore>());
    figures.resume = measureStall(
        [&] {
            session = std::make_unique<qm::AgentSession>(backend, model, stored.projectPath, qm::AppSettings{},
                                                         store.get(), stored);
            transcript.setSession(session.get());
        },
        [&] { return session && !session->isLoading(); });
    figures.rows = transcript.rowCount();
    malloc_trim(0); // what the history holds, not what the allocator keeps from the read
    figures.rssGrowthMiB = (qm::bench::statusKiB("VmRSS:") - rssBefore) / 1024;
    transcript.setSession(nullptr);
    figures.peakGrowthMiB = (qm::bench::statusKiB("VmHWM:") - peakBefore) / 1024;

    // The history load alone (read and decoded in batches), against reading it whole and then
    // decoding it, as the load did before: their peaks.
    session.reset();
    const auto peakOf = [](const std::function<QList<qm::Message>()>& load) {
        malloc_trim(0);
        resetPeak();
        const long before = qm::bench::statusKiB("VmHWM:");
        const QList<qm::Message> history = load();
        return (qm::bench::statusKiB("VmHWM:") - before) / 1024;
    };
    figures.batchedLoadPeakMiB = peakOf([&] {
        qm::StoredHistoryLoader loader(*store, stored.id);
        QList<qm::Message> history;
        bool done = false;
        QObject::connect(&loader, &qm::StoredHistoryLoader::finished, [&](const qm::LoadedHistory& loaded) {
            history = loaded.messages;
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return history;
    });
    figures.wholeReadPeakMiB =
        peakOf([&] { return qm::toMessages(qm::SessionStore::readMessages(written.path, stored.id)); });
    figures.trim = measureTrimming(qm::toMessages(qm::SessionStore::readMessages(written.path, stored.id)), storedBytes,
                                   model.contextLength);

    const qm::Message result = qm::Message::make(
        qm::Role::tool, qm::content::ToolResultContent{{QStringLiteral("call-x"), false, QString(storedBytes, u'x')}});
    figures.encode = measureStall([&] {
        qm::QMMessage::make(QStringLiteral("tool"), qm::StoredMessageContent::fromMessage(result), result.timestamp, {});
    });
    figures.store = measureStall([&] {
        store->appendMessage(stored.id, qm::QMMessage::make(QStringLiteral("tool"),
                                                            qm::StoredMessageContent::fromMessage(result),
                                                            result.timestamp, {}));
    });
    const qm::QMMessage row =
        qm::QMMessage::make(QStringLiteral("tool"), qm::StoredMessageContent::fromMessage(result), result.timestamp, {});
    QFuture<QDateTime> backgroundWrite;
    figures.storeInBackground = measureStall([&] { backgroundWrite = store->appendMessageInBackground(stored.id, row); },
                                             [&] { return backgroundWrite.isFinished(); });
    return figures;
}

void printLine(const char* what, const Stall& now, const Stall& reference)
{
    std::printf("%-34s longest stall %6lld ms (reference %5lld ms, ratio %6.1f), done in %6lld ms\n", what,
                static_cast<long long>(now.longestMs), static_cast<long long>(reference.longestMs),
                double(now.longestMs) / double(std::max<qint64>(1, reference.longestMs)),
                static_cast<long long>(now.totalMs));
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    qm::bench::LongStoreShape big;
    big.sessions /= scale;
    big.longMessages /= scale;
    big.hugeBytes /= scale;
    big.screenshots /= scale;
    qm::bench::LongStoreShape small{100, 200, 0, 0, 2};
    QTemporaryDir dir(QStringLiteral("/tmp/qm-long-history-XXXXXX"));
    try {
        const Figures reference = measure(dir.filePath(QStringLiteral("small")), small, 1000);
        const Figures now = measure(dir.filePath(QStringLiteral("big")), big, big.hugeBytes);
        std::printf("load %s\n", qm::bench::loadAverage().c_str());
        std::printf("store: %d conversations, one of %d messages (%d of %lld MB, %d screenshots); reference: %d, %d\n",
                    big.sessions, big.longMessages, big.hugeMessages, static_cast<long long>(big.hugeBytes >> 20),
                    big.screenshots, small.sessions, small.longMessages);
        printLine("store opened at start-up", now.open, reference.open);
        printLine("resume menu listed", now.menu, reference.menu);
        printLine("  read whole, as before", now.menuWhole, now.menu);
        printLine("long conversation resumed", now.resume, reference.resume);
        printLine("one huge tool result stored", now.store, reference.store);
        printLine("  written off the GUI thread", now.storeInBackground, now.store);
        // A session makes the rows of messages this large off the GUI thread.
        printLine("  of that, its row made (encoded)", now.encode, reference.encode);
        std::printf("transcript rows %lld (reference %lld); resident memory grew %ld MiB while resuming, peak %ld MiB "
                    "(reference %ld, peak %ld MiB)\n",
                    static_cast<long long>(now.rows), static_cast<long long>(reference.rows), now.rssGrowthMiB,
                    now.peakGrowthMiB, reference.rssGrowthMiB, reference.peakGrowthMiB);
        std::printf("compaction checks of a 5-request run on the resumed history: %lld ms (reference %lld ms); "
                    "counting every message afresh each time, as before: %lld ms, ratio %.1f\n",
                    static_cast<long long>(now.trim.windowMs), static_cast<long long>(reference.trim.windowMs),
                    static_cast<long long>(now.trim.recountMs),
                    double(now.trim.recountMs) / double(std::max<qint64>(1, now.trim.windowMs)));
        std::printf("history load alone, peak: %ld MiB in batches, %ld MiB read whole then decoded (as before), "
                    "ratio %.2f\n",
                    now.batchedLoadPeakMiB, now.wholeReadPeakMiB,
                    double(now.wholeReadPeakMiB) / double(std::max(1L, now.batchedLoadPeakMiB)));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
