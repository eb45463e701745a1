/*
 * Finds services of one type through avahi and hands their addresses to a callback. The
 * constructor creates a client and starts avahi's own thread; clientEvent() then starts the
 * browse, browseEvent() a resolver for each appearance, and resolveEvent() reports the address or
 * tries once more over IPv6. The callback therefore runs on the poll thread, and can run several
 * times for one service that appears on several interfaces or protocols.
 */
#include "platform/bonjour_browser.h"

#include "platform/logging.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <QByteArray>
#include <QHostAddress>

namespace qm {

// Avahi keeps this object's raw address as callback data, so it must stay in place until the
// client is freed.
struct BonjourBrowser::Private {
    QByteArray type;
    QByteArray domain;
    ResolvedCallback onResolved;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;          // used on the poll thread once it runs
    AvahiServiceBrowser* browser = nullptr; // freed with the client
    // Written by startBrowse() and read by isBrowsing() under the poll's lock.
    bool browsing = false;

    void startBrowse(AvahiClient* runningClient);
    void resolve(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, AvahiProtocol addressProtocol);

    static void clientEvent(AvahiClient* client, AvahiClientState state, void* self);
    static void browseEvent(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                            AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                            AvahiLookupResultFlags flags, void* self);
    // One callback per address protocol asked for, so a failed IPv4 lookup knows to try IPv6.
    template<AvahiProtocol addressProtocol>
    static void resolveEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                             const char* hostName, const AvahiAddress* address, uint16_t port,
                             AvahiStringList* txt, AvahiLookupResultFlags flags, void* self);
};

void BonjourBrowser::Private::startBrowse(AvahiClient* runningClient)
{
    // A client can enter the running state again, for example after a host name collision; this
    // keeps it to one browser.
    if (browser)
        return;
    browser = avahi_service_browser_new(runningClient, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(),
                                        domain.constData(), AvahiLookupFlags(0), &Private::browseEvent, this);
    if (!browser) {
        qCWarning(lcBonjour) << "cannot browse for" << type << ":" << avahi_strerror(avahi_client_errno(runningClient));
        return;
    }
    browsing = true;
}

// The protocol asked for and the callback instance must agree: an IPv6 lookup answered by the IPv4
// instance would start another IPv6 lookup at each failure, without end.
void BonjourBrowser::Private::resolve(AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                                      AvahiProtocol addressProtocol)
{
    // Each resolver frees itself in resolveEvent; the rest go with the client.
    if (!avahi_service_resolver_new(client, interface, protocol, name, type.constData(), domain.constData(),
                                    addressProtocol, AvahiLookupFlags(0),
                                    addressProtocol == AVAHI_PROTO_INET ? &Private::resolveEvent<AVAHI_PROTO_INET>
                                                                        : &Private::resolveEvent<AVAHI_PROTO_INET6>,
                                    this)) {
        qCWarning(lcBonjour) << "cannot resolve" << name << ":" << avahi_strerror(avahi_client_errno(client));
    }
}

void BonjourBrowser::Private::clientEvent(AvahiClient* client, AvahiClientState state, void* self)
{
    auto* d = static_cast<Private*>(self);
    if (state == AVAHI_CLIENT_S_RUNNING) {
        // avahi_client_new() can call this before it returns, while the member is still null, and
        // resolve() needs it.
        d->client = client;
        d->startBrowse(client);
    } else if (state == AVAHI_CLIENT_FAILURE) {
        qCWarning(lcBonjour) << "avahi client failed:" << avahi_strerror(avahi_client_errno(client));
    }
}

void BonjourBrowser::Private::browseEvent(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                                          AvahiBrowserEvent event, const char* name, const char*, const char*,
                                          AvahiLookupResultFlags, void* self)
{
    auto* d = static_cast<Private*>(self);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        // IPv4 first: its addresses work without a scope; IPv6 is tried when there is none.
        d->resolve(interface, protocol, name, AVAHI_PROTO_INET);
        break;
    case AVAHI_BROWSER_FAILURE:
        qCWarning(lcBonjour) << "browse failed:" << avahi_strerror(avahi_client_errno(d->client));
        break;
    // Removals land here too, so a service that goes away is not reported.
    default:
        break;
    }
}

template<AvahiProtocol addressProtocol>
void BonjourBrowser::Private::resolveEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                           AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                           const char*, const char*, const char*, const AvahiAddress* address,
                                           uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* self)
{
    auto* d = static_cast<Private*>(self);
    // Copied because `name` may belong to the resolver, which is freed before the last use below.
    const QString serviceName = QString::fromUtf8(name);
    const bool found = event == AVAHI_RESOLVER_FOUND && address;
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (found)
        avahi_address_snprint(text, sizeof text, address);
    // The template argument limits the retry: the IPv6 instance fails this test and goes on to
    // give up.
    if (!found && addressProtocol == AVAHI_PROTO_INET) {
        // No IPv4 address: try IPv6 once before giving up on this appearance of the service.
        const QByteArray nameBytes = serviceName.toUtf8();
        avahi_service_resolver_free(resolver);
        d->resolve(interface, protocol, nameBytes.constData(), AVAHI_PROTO_INET6);
        return;
    }
    avahi_service_resolver_free(resolver);
    if (!found) {
        qCDebug(lcBonjour) << "could not resolve" << serviceName;
        return;
    }
    const QString addressText = QString::fromLatin1(text);
    // The colon limits this to IPv6; a link-local IPv4 address passes and is reported.
    if (QHostAddress(addressText).isLinkLocal() && addressText.contains(QLatin1Char(':'))) {
        // A link-local IPv6 address needs an interface scope that a URL cannot carry reliably.
        qCDebug(lcBonjour) << "skipping link-local address" << addressText << "of" << serviceName;
        return;
    }
    // Runs on the poll thread, so the callback must pass work for another thread on to it. It must
    // not call isBrowsing() or destroy the browser: avahi forbids locking or stopping the poll
    // from its own thread.
    d->onResolved(BonjourService{serviceName, addressText, static_cast<int>(port)});
}

BonjourBrowser::BonjourBrowser(const QString& type, const QString& domain, ResolvedCallback onResolved)
    : d(std::make_unique<Private>())
{
    // These are set before the client is created, because clientEvent() can run inside
    // avahi_client_new() and start the browse with them.
    d->type = type.toUtf8();
    d->domain = domain.toUtf8();
    d->onResolved = std::move(onResolved);
    d->poll = avahi_threaded_poll_new();
    if (!d->poll) {
        qCWarning(lcBonjour) << "cannot create the avahi event loop";
        return;
    }
    int error = 0;
    // Without the no-fail flag, a missing daemon gives null here, and this object does not pick up
    // a daemon started later.
    d->client = avahi_client_new(avahi_threaded_poll_get(d->poll), AvahiClientFlags(0), &Private::clientEvent,
                                 d.get(), &error);
    if (!d->client) {
        qCInfo(lcBonjour) << "avahi-daemon not reachable, no network browsing:" << avahi_strerror(error);
        return;
    }
    // Started last: until then no other thread uses the client, so the setup above needs no lock.
    if (avahi_threaded_poll_start(d->poll) < 0)
        qCWarning(lcBonjour) << "cannot start the avahi event loop";
}

BonjourBrowser::~BonjourBrowser()
{
    if (!d->poll)
        return;
    // The order matters: stopping first ends the thread, so no callback runs while things are
    // freed; the client, which takes its browser and resolvers with it, still needs the poll, so
    // the poll goes last.
    avahi_threaded_poll_stop(d->poll);
    if (d->client)
        avahi_client_free(d->client);
    avahi_threaded_poll_free(d->poll);
}

bool BonjourBrowser::isBrowsing() const
{
    if (!d->poll)
        return false;
    // The lock waits for a running callback to end, so this can block briefly. True means that the
    // browse was started, not that a service was found.
    avahi_threaded_poll_lock(d->poll);
    const bool browsing = d->browsing;
    avahi_threaded_poll_unlock(d->poll);
    return browsing;
}

} // namespace qm
