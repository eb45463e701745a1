/*
 * Turns the ticks of a shared FramePacing into an eased, repeating phase. Setters change state and
 * then call follow(), which holds or releases the pacing; each tick runs advance(), which computes
 * the phase from a clock and not from a count of ticks.
 */
#include "ui/agent/stepped_phase.h"

#include "ui/agent/frame_pacing.h"

#include <algorithm>

namespace qm {

SteppedPhase::SteppedPhase(QObject* parent)
    : QObject(parent)
{
}

SteppedPhase::~SteppedPhase()
{
    follow(false);
}

void SteppedPhase::setPacing(FramePacing* pacing)
{
    if (pacing == m_pacing)
        return;
    // Lets go of the old pacing while m_pacing still points at it, because follow() releases
    // through that pointer.
    follow(false);
    m_pacing = pacing;
    follow(m_running);
    emit pacingChanged();
}

void SteppedPhase::setRunning(bool running)
{
    if (running == m_running)
        return;
    m_running = running;
    if (running) {
        m_clock.start();
        setPhase(m_easing.valueForProgress(0));
    }
    follow(running);
    emit runningChanged();
}

void SteppedPhase::setPeriod(int milliseconds)
{
    // At least 1, because advance() divides by the period.
    milliseconds = std::max(1, milliseconds);
    if (milliseconds == m_period)
        return;
    m_period = milliseconds;
    emit periodChanged();
}

void SteppedPhase::setEasing(const QEasingCurve& easing)
{
    if (easing == m_easing)
        return;
    m_easing = easing;
    emit easingChanged();
}

void SteppedPhase::follow(bool on)
{
    // m_tick doubles as the record of a hold, so repeated calls neither connect nor hold twice.
    if (m_pacing && on && !m_tick) {
        m_tick = connect(m_pacing, &FramePacing::ticked, this, &SteppedPhase::advance);
        m_pacing->hold(this);
    } else if (!on && m_tick) {
        disconnect(m_tick);
        m_tick = {};
        if (m_pacing)
            m_pacing->release(this);
    }
}

void SteppedPhase::advance()
{
    // With a period of 1000, 2300 ms elapsed leaves 300, a progress of 0.3; late ticks skip ahead
    // without drift.
    const qreal progress = qreal(m_clock.elapsed() % m_period) / m_period;
    setPhase(m_easing.valueForProgress(progress));
}

void SteppedPhase::setPhase(qreal phase)
{
    if (phase == m_phase)
        return;
    m_phase = phase;
    emit phaseChanged();
}

} // namespace qm
