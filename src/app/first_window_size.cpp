/*
 * Works out the main window's first size, each dimension on its own.
 */
#include "app/first_window_size.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace qm {

QSize firstWindowSize(QSize wanted, QSize minimum, QSize available)
{
    const QSize room = available - kWindowFrameAllowance;
    // The minimum is applied last and wins: wanted 1200, room 784 and minimum 900 give 900.
    return {std::max(std::min(wanted.width(), room.width()), minimum.width()),
            std::max(std::min(wanted.height(), room.height()), minimum.height())};
}

QSize FirstWindowSize::fit(QSize wanted, QSize minimum) const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? firstWindowSize(wanted, minimum, screen->availableSize()) : wanted;
}

} // namespace qm
