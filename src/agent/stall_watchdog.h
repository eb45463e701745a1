#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace qm {

// Notices a model stream that has gone quiet. While running it checks every `checkInterval`
// seconds; once output has been noted in the current stretch (it is armed), more than `timeout`
// seconds since the last output emit stalled() once and stop the watchdog. A stream that has
// produced nothing since start() is never reported.
//
// Threading: GUI thread only.
class StallWatchdog final : public QObject {
    Q_OBJECT

public:
    StallWatchdog(double timeoutSeconds, double checkIntervalSeconds, QObject* parent = nullptr);

    // Starts a new stretch (disarmed, last output now); does nothing while already running.
    void start();
    // Stops checking and disarms.
    void stop();
    bool isRunning() const { return m_timer.isActive(); }

    // Output arrived: the watchdog is armed and the silence starts again now.
    void noteOutput();

    double timeoutSeconds() const { return m_timeoutSeconds; }

signals:
    // More than the timeout has passed since the last output of an armed stretch.
    void stalled();

private:
    void check();

    const double m_timeoutSeconds;
    QTimer m_timer;
    QElapsedTimer m_sinceOutput;
    bool m_armed = false;
};

} // namespace qm
