#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>

namespace qm {

// Makes Tab and Shift+Tab leave `item` for the next (or previous) control of the window while the
// keyboard focus is on it or inside it. A web page keeps both keys for its own focus chain, which
// would hold the keyboard inside the view for good.
//
// Threading: GUI thread.
class TabFocusExit : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickItem* item READ item WRITE setItem NOTIFY itemChanged)
public:
    using QObject::QObject;
    ~TabFocusExit() override;

    QQuickItem* item() const { return m_item; }
    void setItem(QQuickItem* item);

    // The control after (forward) or before `item` and everything inside it in the window's
    // focus chain; none when nothing else there takes the focus.
    static QQuickItem* controlBeyond(QQuickItem* item, bool forward);

signals:
    void itemChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchWindow(QQuickWindow* window);
    bool holdsFocus() const;

    QPointer<QQuickItem> m_item;
    QPointer<QQuickWindow> m_window;
};

} // namespace qm
