#pragma once

#include <QEasingCurve>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

namespace qm {

class FramePacing;

// A phase from 0 to 1 that repeats every `period` milliseconds, shaped by `easing`, advanced on
// the shared tick of a FramePacing while `running`: the stepped form of a looping animation.
// Each start begins again at 0.
class SteppedPhase : public QObject {
    Q_OBJECT
    Q_PROPERTY(qm::FramePacing* pacing READ pacing WRITE setPacing NOTIFY pacingChanged)
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(int period READ period WRITE setPeriod NOTIFY periodChanged)
    Q_PROPERTY(QEasingCurve easing READ easing WRITE setEasing NOTIFY easingChanged)
    Q_PROPERTY(qreal phase READ phase NOTIFY phaseChanged)

public:
    explicit SteppedPhase(QObject* parent = nullptr);
    ~SteppedPhase() override;

    FramePacing* pacing() const { return m_pacing; }
    void setPacing(FramePacing* pacing);
    bool running() const { return m_running; }
    void setRunning(bool running);
    int period() const { return m_period; }
    void setPeriod(int milliseconds);
    QEasingCurve easing() const { return m_easing; }
    void setEasing(const QEasingCurve& easing);
    qreal phase() const { return m_phase; }

signals:
    void pacingChanged();
    void runningChanged();
    void periodChanged();
    void easingChanged();
    void phaseChanged();

private:
    void follow(bool on);
    void advance();
    void setPhase(qreal phase);

    QPointer<FramePacing> m_pacing;
    QMetaObject::Connection m_tick;
    bool m_running = false;
    int m_period = 1000;
    QEasingCurve m_easing;
    qreal m_phase = 0;
    QElapsedTimer m_clock;
};

} // namespace qm
