#pragma once

#include <QColor>
#include <QObject>
#include <QStringView>

namespace qm {

// The colour of a hexadecimal colour text such as "#16161c": characters that are neither letters
// nor digits are trimmed from both ends, the leading hexadecimal digits are read (at most 64
// bits), and of the low 24 bits red is bits 16-23, green 8-15 and blue 0-7. Text that holds no
// hexadecimal number gives opaque black. Never fails.
QColor colorFromHex(QStringView text);

// The main window's fixed dark palette, one QML singleton ("Theme" in the Quillmoor module; QtQuick
// already has a type named Palette).
// Views name these colours, never colour literals. The settings window uses the system palette.
class Palette final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor windowBackground READ windowBackground CONSTANT)
    Q_PROPERTY(QColor panelBackground READ panelBackground CONSTANT)
    Q_PROPERTY(QColor raisedSurface READ raisedSurface CONSTANT)
    Q_PROPERTY(QColor divider READ divider CONSTANT)
    Q_PROPERTY(QColor primaryText READ primaryText CONSTANT)
    Q_PROPERTY(QColor secondaryText READ secondaryText CONSTANT)
    Q_PROPERTY(QColor tertiaryText READ tertiaryText CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor success READ success CONSTANT)
    Q_PROPERTY(QColor danger READ danger CONSTANT)
    Q_PROPERTY(QColor wordmarkFirst READ wordmarkFirst CONSTANT)
    Q_PROPERTY(QColor wordmarkSecond READ wordmarkSecond CONSTANT)
    Q_PROPERTY(QColor inactiveIndicator READ inactiveIndicator CONSTANT)
    // The few marks drawn in the system's standard colours.
    Q_PROPERTY(QColor standardRed READ standardRed CONSTANT)
    Q_PROPERTY(QColor standardOrange READ standardOrange CONSTANT)
    Q_PROPERTY(QColor standardGreen READ standardGreen CONSTANT)

public:
    // The palette's colour texts.
    static constexpr const char* windowBackgroundHex = "#16161c";
    static constexpr const char* panelBackgroundHex = "#14141a";
    static constexpr const char* raisedSurfaceHex = "#1f1f27";
    static constexpr const char* dividerHex = "#2d2d38";
    static constexpr const char* primaryTextHex = "#f1f1f5";
    static constexpr const char* secondaryTextHex = "#9a9aa6";
    static constexpr const char* tertiaryTextHex = "#5a5a64";
    static constexpr const char* accentHex = "#5b3fd9";
    static constexpr const char* successHex = "#1f9d55";
    static constexpr const char* dangerHex = "#d94f4f";
    static constexpr const char* wordmarkFirstHex = "#8b7ff0";
    static constexpr const char* wordmarkSecondHex = "#5ccd8f";
    static constexpr const char* inactiveIndicatorHex = "#a3a3ad";
    static constexpr const char* standardRedHex = "#ff453a";
    static constexpr const char* standardOrangeHex = "#ff9f0a";
    static constexpr const char* standardGreenHex = "#32d74b";

    explicit Palette(QObject* parent = nullptr);

    static QColor windowBackground();
    static QColor panelBackground();
    static QColor raisedSurface();
    static QColor divider();
    static QColor primaryText();
    static QColor secondaryText();
    static QColor tertiaryText();
    static QColor accent();
    static QColor success();
    static QColor danger();
    static QColor wordmarkFirst();
    static QColor wordmarkSecond();
    static QColor inactiveIndicator();
    static QColor standardRed();
    static QColor standardOrange();
    static QColor standardGreen();

    // The colour of any colour text, for QML: Theme.color("#16161c").
    Q_INVOKABLE QColor color(const QString& hex) const { return colorFromHex(hex); }
};

} // namespace qm
