#pragma once

#include "model/model_info.h"
#include "platform/bonjour_browser.h"
#include "platform/channel.h"
#include "platform/network_thread.h"

#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace qm {

// Complete lists of the servers found so far; each element is the whole list, not a change. A
// reader that falls dozens of lists behind finds the newest in place of the last ones it missed.
using DiscoveryStream = ChannelReader<QList<DiscoveredBackend>>;

// Finds model servers without the user typing an address.
class BackendDiscovery {
public:
    virtual ~BackendDiscovery() = default;
    // Starts one discovery of its own and returns its stream at once. The stream never ends by
    // itself; closing or dropping it stops the browse and the probes. A GUI-thread reader drains
    // it with poll() from a ready notifier.
    virtual DiscoveryStream backends() = 0;
};

// One local port to probe and the kind of server it stands for.
struct DiscoveryProbe {
    int port = 0;
    DiscoveredBackend::Kind kind = DiscoveredBackend::Kind::ollama;
};

// A running browse for announced services. Destroying it ends the browse; once the destructor
// returns, its callback is not running and is never called again.
class ServiceBrowse {
public:
    virtual ~ServiceBrowse() = default;
};

// Starts browsing `type` in `domain`; every service resolved is handed to the callback, on any
// thread, one at a time.
using ServiceBrowser = std::function<std::unique_ptr<ServiceBrowse>(
    const QString& type, const QString& domain, std::function<void(const BonjourService&)> onResolved)>;

// Browsing through the system's avahi-daemon (BonjourBrowser).
std::unique_ptr<ServiceBrowse> bonjourBrowse(const QString& type, const QString& domain,
                                             std::function<void(const BonjourService&)> onResolved);

struct DiscoveryOptions {
    QList<DiscoveryProbe> probes{{11434, DiscoveredBackend::Kind::ollama}, {1234, DiscoveredBackend::Kind::lmStudio}};
    QString probeHost = QStringLiteral("localhost");
    std::chrono::milliseconds probeTimeout{2000};
    QString serviceType = QStringLiteral("_sablewren._tcp");
    QString domain = QStringLiteral("local.");
    ServiceBrowser browser = bonjourBrowse;
};

// Probes the local ports (HEAD /v1/models once per stream, any answer counts) and browses for
// announced servers. Entries are never removed and keep their id; an address (exact host text and
// port) is listed once, under the kind it was first found as.
class BackendDiscoveryService final : public BackendDiscovery {
public:
    explicit BackendDiscoveryService(DiscoveryOptions options = {},
                                     std::shared_ptr<NetworkThread> network = NetworkThread::shared());

    DiscoveryStream backends() override;

private:
    const DiscoveryOptions m_options;
    const std::shared_ptr<NetworkThread> m_network;
};

// Whether a found host text names this machine: "localhost", an address starting with "127.", or
// "::1" exactly. No other form counts.
bool isLoopbackHostText(const QString& host);

} // namespace qm
