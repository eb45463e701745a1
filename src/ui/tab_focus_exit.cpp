/*
 * Moves the keyboard focus out of an item by filtering its window's key events before the window
 * handles them. setItem() follows the item's window through windowChanged, and watchWindow() keeps
 * the filter on that one window. For Tab or Shift+Tab with the focus inside, eventFilter() asks
 * controlBeyond() for the target.
 */
#include "ui/tab_focus_exit.h"

#include <QKeyEvent>
#include <QQuickWindow>

namespace qm {

TabFocusExit::~TabFocusExit()
{
    if (m_window)
        m_window->removeEventFilter(this);
}

void TabFocusExit::setItem(QQuickItem* item)
{
    if (item == m_item)
        return;
    if (m_item)
        disconnect(m_item, &QQuickItem::windowChanged, this, &TabFocusExit::watchWindow);
    m_item = item;
    if (m_item)
        connect(m_item, &QQuickItem::windowChanged, this, &TabFocusExit::watchWindow);
    // The signal reports later moves only, so the window the item is already in is taken here.
    watchWindow(m_item ? m_item->window() : nullptr);
    emit itemChanged();
}

void TabFocusExit::watchWindow(QQuickWindow* window)
{
    if (window == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window)
        m_window->installEventFilter(this);
}

bool TabFocusExit::holdsFocus() const
{
    QQuickItem* focus = m_window ? m_window->activeFocusItem() : nullptr;
    return focus && m_item && (focus == m_item || m_item->isAncestorOf(focus));
}

QQuickItem* TabFocusExit::controlBeyond(QQuickItem* item, bool forward)
{
    if (!item)
        return nullptr;
    // The chain is a ring; going once round it is enough to find the way out or learn there is none.
    QQuickItem* next = item->nextItemInFocusChain(forward);
    // The cap ends the walk when every stop of the ring is the item or lies inside it.
    for (int step = 0; next && step < 10000; ++step) {
        if (next != item && !item->isAncestorOf(next))
            return next;
        QQuickItem* after = next->nextItemInFocusChain(forward);
        if (after == next)
            break;
        next = after;
    }
    return nullptr;
}

bool TabFocusExit::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window || event->type() != QEvent::KeyPress || !holdsFocus())
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Shift+Tab may arrive as Backtab or as Tab with Shift held.
    const bool backwards = key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && key->modifiers() & Qt::ShiftModifier);
    if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab)
        return false;
    if (key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))
        return false; // Ctrl+Tab and the like stay the page's
    if (QQuickItem* next = controlBeyond(m_item, !backwards))
        next->forceActiveFocus(backwards ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    // Swallowed even when no target was found, so the key does not reach the item.
    return true;
}

} // namespace qm
