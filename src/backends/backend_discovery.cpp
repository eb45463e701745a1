#include "backends/backend_discovery.h"

#include "platform/logging.h"

#include <QSet>

#include <mutex>
#include <utility>

namespace qm {

namespace {

class BonjourBrowse final : public ServiceBrowse {
public:
    BonjourBrowse(const QString& type, const QString& domain, BonjourBrowser::ResolvedCallback onResolved)
        : m_browser(type, domain, std::move(onResolved))
    {
    }

private:
    BonjourBrowser m_browser;
};

// The state of one discovery stream. Browser and probe callbacks hold it weakly; the stream's
// termination handler holds it strongly until the reader goes away.
class DiscoveryActor final : public std::enable_shared_from_this<DiscoveryActor> {
public:
    explicit DiscoveryActor(std::shared_ptr<Channel<QList<DiscoveredBackend>>> channel)
        : m_channel(std::move(channel))
    {
    }

    void startBrowsing(const DiscoveryOptions& options)
    {
        std::weak_ptr<DiscoveryActor> weak = weak_from_this();
        std::unique_ptr<ServiceBrowse> browser =
            options.browser(options.serviceType, options.domain, [weak](const BonjourService& service) {
                if (auto self = weak.lock())
                    self->addEndpoint(service.address, service.port);
            });
        std::lock_guard lock(m_mutex);
        m_browser = std::move(browser);
    }

    void probeLocalPorts(const DiscoveryOptions& options, NetworkThread& network)
    {
        std::weak_ptr<DiscoveryActor> weak = weak_from_this();
        for (const DiscoveryProbe& probe : options.probes) {
            QUrl url;
            url.setScheme(QStringLiteral("http"));
            url.setHost(options.probeHost);
            url.setPort(probe.port);
            url.setPath(QStringLiteral("/v1/models"));
            if (!url.isValid())
                continue;
            network.fetch(NetworkRequest{QNetworkRequest(url), "HEAD", {}, options.probeTimeout}, m_probeCancel)
                .then(QtFuture::Launch::Sync, [weak, probe, host = options.probeHost](const HttpResponse& response) {
                    if (!response.status)
                        return;
                    if (auto self = weak.lock())
                        self->add(DiscoveredBackend::make(probe.kind, host, probe.port, true));
                });
        }
    }

    // Ends the browse and the probes; waits until no browser callback runs.
    void stop()
    {
        m_probeCancel.cancel();
        std::unique_ptr<ServiceBrowse> browser;
        {
            std::lock_guard lock(m_mutex);
            browser = std::move(m_browser);
        }
    }

private:
    void addEndpoint(const QString& host, int port)
    {
        add(DiscoveredBackend::make(DiscoveredBackend::Kind::sablewrenServe, host, port, isLoopbackHostText(host)));
    }

    void add(const DiscoveredBackend& entry)
    {
        std::lock_guard lock(m_mutex);
        if (m_addresses.contains({entry.host, entry.port}))
            return;
        m_addresses.insert({entry.host, entry.port});
        qCInfo(lcDiscovery) << "found" << entry.host << entry.port;
        // A reader far behind (a flood of announcements) gets this fuller list in place of the
        // newest unread one: nothing is lost, and with that copy gone the list grows in place
        // instead of being copied once per entry while unread copies pile up.
        m_channel->takeBackNewest(kUnreadListsKept);
        m_discovered.append(entry);
        m_channel->send(m_discovered);
    }

    // How many unread lists pile up before the newest is replaced rather than followed.
    static constexpr std::size_t kUnreadListsKept = 32;

    const std::shared_ptr<Channel<QList<DiscoveredBackend>>> m_channel;
    CancellationToken m_probeCancel;
    std::mutex m_mutex;                        // guards the members below; sends happen under it
    QList<DiscoveredBackend> m_discovered;     // in the order found
    QSet<std::pair<QString, int>> m_addresses; // host text and port of each entry of m_discovered
    std::unique_ptr<ServiceBrowse> m_browser;  // destroyed outside the lock
};

} // namespace

std::unique_ptr<ServiceBrowse> bonjourBrowse(const QString& type, const QString& domain,
                                             std::function<void(const BonjourService&)> onResolved)
{
    return std::make_unique<BonjourBrowse>(type, domain, std::move(onResolved));
}

bool isLoopbackHostText(const QString& host)
{
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) ||
           host == QLatin1String("::1");
}

BackendDiscoveryService::BackendDiscoveryService(DiscoveryOptions options, std::shared_ptr<NetworkThread> network)
    : m_options(std::move(options))
    , m_network(std::move(network))
{
}

DiscoveryStream BackendDiscoveryService::backends()
{
    auto [channel, reader] = makeChannel<QList<DiscoveredBackend>>();
    auto actor = std::make_shared<DiscoveryActor>(channel);
    actor->startBrowsing(m_options);
    actor->probeLocalPorts(m_options, *m_network);
    channel->setOnTermination([actor] { actor->stop(); });
    return std::move(reader);
}

} // namespace qm
