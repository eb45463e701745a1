#pragma once

#include <QObject>

namespace qm {

// The scroll position (top of the shown part, `contentY`) that shows the span from `itemTop` to
// `itemBottom` with `margin` around it, moving as little as it can: unchanged when the span is
// already shown, its top at the top when it is taller than the view. Kept between 0 and the end
// of the content.
double revealedContentY(double contentY, double viewHeight, double contentHeight, double itemTop,
                        double itemBottom, double margin);

// revealedContentY() for QML: the settings tabs scroll the control the keyboard moves to into view.
class ScrollReveal : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE double contentYFor(double contentY, double viewHeight, double contentHeight, double itemTop,
                                   double itemBottom, double margin) const
    {
        return revealedContentY(contentY, viewHeight, contentHeight, itemTop, itemBottom, margin);
    }
};

} // namespace qm
