/*
 * Drives the real main window from a plain function and takes time, memory and item figures from
 * it. Waiting here means serving the GUI thread's events in a loop, so timers, QML and the session
 * go on working while a caller polls a condition. Window builds the objects from store to QML
 * engine and takes them down in the opposite direction. Callers check waitUntilShown() before they
 * use the window or its panel, because either can be null until then. StallMeter needs the same
 * event loop: it sees a stall only when its next tick is served.
 */
#include "bench_app.h"

#include "../process_status.h"
#include "app/app_qml.h"
#include "ui/agent/agent_panel_model.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QQuickItem>

#include <cstdio>

namespace qm::bench {

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of 0. With a condition that is never true this serves events for a fixed time, which other parts
// use to let background work finish.
bool waitFor(const std::function<bool()>& done, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// On a time-out this returns the time waited, about `limit`, and not an error value. The handler
// writes to a local variable, so it is disconnected before the function returns.
double nextFrameMilliseconds(QQuickWindow* window, int limit)
{
    QElapsedTimer clock;
    clock.start();
    bool swapped = false;
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { swapped = true; });
    window->requestUpdate();
    waitFor([&] { return swapped; }, limit);
    QObject::disconnect(connection);
    return clock.nsecsElapsed() / 1e6;
}

ScrollFigures scrollThrough(QQuickWindow* window, QQuickItem* list)
{
    ScrollFigures figures;
    // As a person scrolling up would: the list stops keeping to its end.
    list->setProperty("followsEnd", false);
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    // This frame absorbs the jump to the start and stays out of the figures.
    nextFrameMilliseconds(window);
    double total = 0;
    // The end is asked for again on each page. A list 1,000 high moves by 900 a page; the cap of
    // 2,000 pages ends the loop if the end is never reached. A list that fits in its view gives 0
    // pages and a mean of 0.
    for (figures.pages = 0; !list->property("atYEnd").toBool() && figures.pages < 2000; ++figures.pages) {
        list->setProperty("contentY", list->property("contentY").toDouble() + list->height() * 0.9);
        const double ms = nextFrameMilliseconds(window);
        total += ms;
        figures.worstFrameMs = std::max(figures.worstFrameMs, ms);
    }
    figures.meanFrameMs = figures.pages ? total / figures.pages : 0;
    return figures;
}

ItemCount countItems(QQuickItem* root, const char* typeName)
{
    ItemCount count;
    count.items = 1;
    // inherits() also accepts classes derived from the named one.
    count.ofType = root->inherits(typeName) ? 1 : 0;
    for (QQuickItem* child : root->childItems()) {
        const ItemCount below = countItems(child, typeName);
        count.items += below.items;
        count.ofType += below.ofType;
    }
    return count;
}

double residentMegabytes()
{
    return statusKiB("VmRSS:") / 1024.0;
}

double peakMegabytes()
{
    return statusKiB("VmHWM:") / 1024.0;
}

void printLoad()
{
    std::printf("  (load average %s; the machine may be shared, compare ratios only)\n", loadAverage().c_str());
}

StallMeter::StallMeter()
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(1);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        const qint64 now = m_clock.nsecsElapsed();
        // The lateness is the gap between two ticks less the 1 ms interval: ticks 41 ms apart give
        // 40 ms. An early tick gives a negative value, which never becomes the worst but is still
        // passed to onTick.
        const qint64 late = now - m_last - 1'000'000;
        if (late > m_worst) {
            m_worst = late;
            m_worstAt = now;
        }
        if (onTick)
            onTick(now / 1e9, late / 1e6);
        // This is the time read before onTick ran, so a slow callback counts towards the next gap.
        m_last = now;
    });
}

void StallMeter::start()
{
    m_worst = 0;
    m_clock.start();
    m_last = 0;
    m_timer.start();
}

double StallMeter::stopMilliseconds()
{
    m_timer.stop();
    return m_worst / 1e6;
}

OneServer::OneServer(quint16 port)
    : m_port(port)
{
}

DiscoveryStream OneServer::backends()
{
    auto [channel, reader] = makeChannel<QList<DiscoveredBackend>>();
    channel->send({DiscoveredBackend::make(DiscoveredBackend::Kind::lmStudio, QStringLiteral("127.0.0.1"), m_port, true)});
    // The member keeps the sending end alive after the return; another call replaces it.
    m_channel = channel;
    return std::move(reader);
}

QByteArray modelsBody()
{
    return R"({"object":"list","data":[{"id":"bench-coder","object":"model"}]})";
}

Window::Window(quint16 port, const QString& folder)
    : discovery(port)
    , settingsFile(folder + QStringLiteral("/settings.json"), credentials)
{
    auto opened = SessionStore::open(folder + QStringLiteral("/sessions.store"));
    // std::get throws if the store could not be opened, so no Window exists without one.
    store = std::move(std::get<std::unique_ptr<SessionStore>>(opened));
    AppSettings settings;
    settings.inferenceSource = AppSettings::InferenceSource::network;
    AppStateServices services;
    // The services are plain pointers to members of this Window, which must outlive the state.
    services.store = store.get();
    services.settingsFile = &settingsFile;
    services.discovery = &discovery;
    state = std::make_unique<AppState>(std::move(services), settings);
    engine = std::make_unique<QQmlApplicationEngine>();
    // The state has to be in the engine before load(), which creates the QML objects that use it.
    installAppState(*engine, *state);
    engine->load(mainWindowUrl());
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().value(0));
}

Window::~Window()
{
    // The QML objects go before the state they use, and the state before the store, settings file
    // and discovery it was given by address.
    engine.reset();
    state.reset();
}

bool Window::waitUntilShown()
{
    if (window && waitFor([&] { return state->activeSession() && panel(); }))
        return true;
    std::fprintf(stderr, "the main window or its session did not come up\n");
    return false;
}

QQuickItem* Window::find(const QString& objectName) const
{
    // Depth first, a parent before its children, so the first match wins if a name occurs twice.
    std::function<QQuickItem*(QQuickItem*)> search = [&](QQuickItem* item) -> QQuickItem* {
        if (item->objectName() == objectName)
            return item;
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = search(child))
                return found;
        }
        return nullptr;
    };
    return window ? search(window->contentItem()) : nullptr;
}

AgentPanelModel* Window::panel() const
{
    QQuickItem* view = find(QStringLiteral("agentPanelView"));
    return view ? view->property("panel").value<AgentPanelModel*>() : nullptr;
}

} // namespace qm::bench
