/*
 * Runs one repeating timer only while the set of holders is not empty, and keeps the renderer
 * decision that QML reads.
 */
#include "ui/agent/frame_pacing.h"

namespace qm {

FramePacing::FramePacing(QObject* parent)
    : QObject(parent)
{
    m_timer.setInterval(kStepMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, &FramePacing::ticked);
}

void FramePacing::setRenderer(const QString& renderer, bool stepped)
{
    if (renderer == m_renderer && stepped == m_stepped)
        return;
    m_renderer = renderer;
    m_stepped = stepped;
    emit steppedChanged();
}

void FramePacing::hold(const QObject* holder)
{
    m_holders.insert(holder);
    // Starting a running timer would restart its interval, so a new holder would delay everyone's
    // next tick.
    if (!m_timer.isActive())
        m_timer.start();
}

void FramePacing::release(const QObject* holder)
{
    m_holders.remove(holder);
    if (m_holders.isEmpty())
        m_timer.stop();
}

} // namespace qm
