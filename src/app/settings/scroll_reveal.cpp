/*
 * Pads the item by the margin, picks a position and clamps it: a view of 100 at 0 and an item from
 * 120 to 140 with margin 10 give 50.
 */
#include "app/settings/scroll_reveal.h"

#include <algorithm>

namespace qm {

double revealedContentY(double contentY, double viewHeight, double contentHeight, double itemTop,
                        double itemBottom, double margin)
{
    const double top = itemTop - margin;
    const double bottom = itemBottom + margin;
    double wanted = contentY;
    if (bottom - top > viewHeight || top < contentY)
        wanted = top;
    else if (bottom > contentY + viewHeight)
        wanted = bottom - viewHeight;
    // The inner max keeps the bounds ordered, as clamp requires, when the content is shorter than
    // the view.
    return std::clamp(wanted, 0.0, std::max(0.0, contentHeight - viewHeight));
}

} // namespace qm
