// Announces N servers (each twice) through a discovery stream whose reader is busy, then reads
// what waits. Prints the time per announcement and the entries held in unread lists for a small
// and a large N; the ratio of the two times is about 1 when an announcement costs the same however
// many came before, and about N_large / N_small when each costs as much as the list so far.
#include "../process_status.h"
#include "backends/backend_discovery.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <mutex>

namespace {

using namespace qm;

// Hands every announcement to discovery from the calling thread.
struct Announcer {
    std::shared_ptr<std::function<void(const BonjourService&)>> report =
        std::make_shared<std::function<void(const BonjourService&)>>();

    ServiceBrowser browser() const
    {
        return [report = report](const QString&, const QString&, std::function<void(const BonjourService&)> onResolved) {
            *report = std::move(onResolved);
            return std::make_unique<ServiceBrowse>();
        };
    }
};

struct Figures {
    double microsecondsPerAnnouncement = 0;
    qint64 entriesUnread = 0;
    qsizetype listsUnread = 0;
};

Figures flood(int servers)
{
    Announcer announcer;
    DiscoveryOptions options;
    options.probes = {};
    options.browser = announcer.browser();
    BackendDiscoveryService service(options);
    DiscoveryStream stream = service.backends();

    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < servers; ++i)
            (*announcer.report)({QStringLiteral("svc"), QStringLiteral("10.%1.%2.1").arg(i / 250).arg(i % 250), 8080});
    }
    Figures figures;
    figures.microsecondsPerAnnouncement = double(clock.nsecsElapsed()) / 1000.0 / double(2 * servers);
    std::optional<QList<DiscoveredBackend>> list;
    while (stream.poll(list) == Channel<QList<DiscoveredBackend>>::Poll::value) {
        ++figures.listsUnread;
        figures.entriesUnread += list->size();
    }
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    constexpr int small = 500;
    constexpr int large = 8000;
    flood(small); // warm-up
    const Figures reference = flood(small);
    const Figures measured = flood(large);
    std::printf("load average %s\n", qm::bench::loadAverage().c_str());
    std::printf("%5d servers: %.2f us per announcement, %lld entries in %lld unread lists\n", small,
                reference.microsecondsPerAnnouncement, static_cast<long long>(reference.entriesUnread),
                static_cast<long long>(reference.listsUnread));
    std::printf("%5d servers: %.2f us per announcement, %lld entries in %lld unread lists\n", large,
                measured.microsecondsPerAnnouncement, static_cast<long long>(measured.entriesUnread),
                static_cast<long long>(measured.listsUnread));
    std::printf("cost per announcement, %d against %d servers: %.2fx (1x: linear; %dx: quadratic)\n", large, small,
                measured.microsecondsPerAnnouncement / reference.microsecondsPerAnnouncement, large / small);
    std::printf("peak resident memory %ld KiB\n", qm::bench::statusKiB("VmHWM:"));
    return 0;
}
