#pragma once

#include <QObject>
#include <QSet>
#include <QTimer>

namespace qm {

// How the window's looping animations are paced. When the frames are drawn on the CPU (a software
// OpenGL such as Mesa's llvmpipe, or Qt Quick's software backend) every frame redraws the whole
// window on the processor, so a vsync-rate animation costs cores; there the animations step on one
// shared tick a few times a second instead (SteppedPhase), the bar and the ring sharing each frame.
// One per QML engine ("FramePacing" in the Quillmoor module); followRenderer() sets it.
class FramePacing : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool stepped READ stepped NOTIFY steppedChanged)
    Q_PROPERTY(QString renderer READ renderer NOTIFY steppedChanged)

public:
    // Eight steps a second: a turn of the ring in six or seven steps.
    static constexpr int kStepMilliseconds = 125;

    explicit FramePacing(QObject* parent = nullptr);

    // Whether looping animations step on the shared tick instead of running every frame.
    bool stepped() const { return m_stepped; }
    // The renderer the decision was made for, as the scene graph named it ("llvmpipe (LLVM 15…)").
    QString renderer() const { return m_renderer; }
    void setRenderer(const QString& renderer, bool stepped);

    // While at least one holder is registered, ticked() fires every kStepMilliseconds.
    void hold(const QObject* holder);
    void release(const QObject* holder);
    bool isTicking() const { return m_timer.isActive(); }

signals:
    void steppedChanged();
    void ticked();

private:
    bool m_stepped = false;
    QString m_renderer;
    QSet<const QObject*> m_holders;
    QTimer m_timer;
};

} // namespace qm
