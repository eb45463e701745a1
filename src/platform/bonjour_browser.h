#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace qm {

// One announced service, resolved to the address and port it is offered at.
struct BonjourService {
    QString name;
    QString address; // numeric IPv4 or IPv6 text
    int port = 0;
};

// Browses the local network for one service type through the system's avahi-daemon and resolves
// every service found. Runs on avahi's own thread: the callback is called there, one at a time.
// When avahi cannot be reached (no daemon, no system bus) the failure is logged and nothing is
// ever reported.
class BonjourBrowser final {
public:
    using ResolvedCallback = std::function<void(const BonjourService&)>;

    // Starts browsing `type` (for example "_x._tcp") in `domain` (for example "local.") at once.
    BonjourBrowser(const QString& type, const QString& domain, ResolvedCallback onResolved);
    // Stops browsing; once it returns, the callback is not running and is never called again.
    // Must not be called from the callback.
    ~BonjourBrowser();

    BonjourBrowser(const BonjourBrowser&) = delete;
    BonjourBrowser& operator=(const BonjourBrowser&) = delete;

    // Whether the daemon was reached and the browse is running.
    bool isBrowsing() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace qm
