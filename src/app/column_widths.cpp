/*
 * Shares out the window's width afresh on each call, keeping no state; fit() only packs the result
 * for QML.
 */
#include "app/column_widths.h"

#include <algorithm>

namespace qm {

SideColumnWidths fitSideColumns(double total, SideColumn sidebar, double middleMinimum, SideColumn agent,
                                double handles)
{
    // Raising a wanted width to its minimum also keeps the cuts below from being negative.
    SideColumnWidths widths{std::max(sidebar.wanted, sidebar.minimum), std::max(agent.wanted, agent.minimum)};
    double excess = widths.sidebar + middleMinimum + widths.agent + handles - total;
    if (excess <= 0)
        return widths;
    // With total 1000, sidebar 300 (least 200), middle 500, agent 400 (least 300) and no handles,
    // the excess is 200: each side gives up 100.
    const double sidebarCut = std::min(excess, widths.sidebar - sidebar.minimum);
    widths.sidebar -= sidebarCut;
    excess -= sidebarCut;
    widths.agent -= std::min(excess, widths.agent - agent.minimum);
    return widths;
}

QVariantMap ColumnWidths::fit(double total, double sidebarWanted, double sidebarMinimum, double middleMinimum,
                              double agentWanted, double agentMinimum, double handles) const
{
    const SideColumnWidths widths = fitSideColumns(total, {sidebarWanted, sidebarMinimum}, middleMinimum,
                                                   {agentWanted, agentMinimum}, handles);
    return {{QStringLiteral("sidebar"), widths.sidebar}, {QStringLiteral("agent"), widths.agent}};
}

} // namespace qm
