#pragma once

#include <QObject>
#include <QVariantMap>

namespace qm {

// A side column of the main window: the width it has when there is room, and its least width.
struct SideColumn {
    double wanted = 0;
    double minimum = 0;
};

struct SideColumnWidths {
    double sidebar = 0;
    double agent = 0;
};

// The side columns' widths in a split view `total` wide whose middle column needs at least
// `middleMinimum`: each side column gets its wanted width when it fits; otherwise the sidebar
// gives way first, then the agent panel, neither below its least width. Computed from the wanted
// widths every time, so the columns come back when the window grows again.
SideColumnWidths fitSideColumns(double total, SideColumn sidebar, double middleMinimum, SideColumn agent,
                                double handles);

// fitSideColumns() for the main window's QML.
class ColumnWidths : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // {"sidebar": width, "agent": width}
    Q_INVOKABLE QVariantMap fit(double total, double sidebarWanted, double sidebarMinimum, double middleMinimum,
                                double agentWanted, double agentMinimum, double handles) const;
};

} // namespace qm
