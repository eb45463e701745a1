#pragma once

#include <QObject>
#include <QSize>

namespace qm {

// Room a window manager's frame takes around a window (title bar, borders): the window's own size
// is what lies inside it, and its frame is not known before the window is shown.
inline constexpr QSize kWindowFrameAllowance{16, 48};

// The main window's size when it first opens: the wanted size, made smaller to fit, with its
// frame, into the screen's free area `available`, and never below the window's least size.
QSize firstWindowSize(QSize wanted, QSize minimum, QSize available);

// firstWindowSize() on the primary screen, where a new window opens, for the main window's QML.
class FirstWindowSize : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QSize fit(QSize wanted, QSize minimum) const;
};

} // namespace qm
