/*
 * A repeating timer compares the time since the last output with the time-out. The public calls
 * and check() share the elapsed clock and the armed flag.
 */
#include "agent/stall_watchdog.h"

#include <cmath>

namespace qm {

StallWatchdog::StallWatchdog(double timeoutSeconds, double checkIntervalSeconds, QObject* parent)
    : QObject(parent)
    , m_timeoutSeconds(timeoutSeconds)
{
    m_timer.setInterval(static_cast<int>(std::lround(checkIntervalSeconds * 1000.0)));
    connect(&m_timer, &QTimer::timeout, this, &StallWatchdog::check);
    m_sinceOutput.start();
}

void StallWatchdog::start()
{
    if (m_timer.isActive())
        return;
    m_sinceOutput.restart();
    m_armed = false;
    m_timer.start();
}

void StallWatchdog::stop()
{
    m_timer.stop();
    m_armed = false;
}

void StallWatchdog::noteOutput()
{
    m_sinceOutput.restart();
    m_armed = true;
}

void StallWatchdog::check()
{
    if (!m_armed || static_cast<double>(m_sinceOutput.elapsed()) <= m_timeoutSeconds * 1000.0)
        return;
    // Stopping comes before the signal, so a slot that calls start() gets a fresh stretch that
    // nothing here cancels afterwards.
    stop();
    emit stalled();
}

} // namespace qm
