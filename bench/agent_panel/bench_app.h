#pragma once

// What every part of the agent panel benchmark shares: the real main window around a store on a
// temporary folder, a GUI-thread stall meter and waiting helpers.
#include "app/app_state.h"
#include "backends/backend_discovery.h"
#include "model/session_store.h"
#include "model/settings_file.h"
#include "platform/memory_credential_store.h"

#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <functional>
#include <memory>

class QQuickItem;

namespace qm {
class AgentPanelModel;
}

namespace qm::bench {

// Serves events until `done` or the time is up; false on time-out.
bool waitFor(const std::function<bool()>& done, int milliseconds = 60000);

// Milliseconds until the window has drawn a frame after the call (at most `limit`).
double nextFrameMilliseconds(QQuickWindow* window, int limit = 10000);

// The process's resident memory now, in MB.
double residentMegabytes();
// The process's peak resident memory, in MB.
double peakMegabytes();

// Prints the load beside the figures (the machine may be shared).
void printLoad();

// Frames while a list is scrolled by 0.9 of its height from its start to its end (the list stops
// following its end first, as when a person scrolls up).
struct ScrollFigures {
    int pages = 0;
    double meanFrameMs = 0;
    double worstFrameMs = 0;
};
ScrollFigures scrollThrough(QQuickWindow* window, QQuickItem* list);

// Items under `root` (itself included), and how many of them are of the QML type `typeName`.
struct ItemCount {
    int items = 0;
    int ofType = 0;
};
ItemCount countItems(QQuickItem* root, const char* typeName);

// The worst lateness of a 1 ms timer on the GUI thread while it runs.
class StallMeter {
public:
    StallMeter();
    void start();
    double stopMilliseconds();
    // When the longest stall ended, in seconds since start().
    double worstAtSeconds() const { return m_worstAt / 1e9; }
    // The longest stall so far, in milliseconds.
    double worstSoFarMilliseconds() const { return m_worst / 1e6; }
    // Called with each stall's end (seconds since start) and length (ms) as it is measured.
    std::function<void(double, double)> onTick;

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
    qint64 m_worstAt = 0;
};

// Discovery that reports one server once.
class OneServer final : public BackendDiscovery {
public:
    explicit OneServer(quint16 port);
    DiscoveryStream backends() override;

private:
    quint16 m_port;
    std::shared_ptr<Channel<QList<DiscoveredBackend>>> m_channel;
};

// The /models answer of the scripted server: one model, "bench-coder".
QByteArray modelsBody();

// The application's objects around the main window, on the store file in `folder`.
struct Window {
    Window(quint16 port, const QString& folder);
    ~Window();

    // Waits until the window shows a session; false (with a message) when it never does.
    bool waitUntilShown();
    AgentPanelModel* panel() const;
    // An item of the window by object name, or none.
    QQuickItem* find(const QString& objectName) const;

    OneServer discovery;
    MemoryCredentialStore credentials;
    SettingsFile settingsFile;
    std::unique_ptr<SessionStore> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

} // namespace qm::bench
