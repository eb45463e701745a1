import QtQuick
import Quillmoor

// A small turning arc: the status mark's ring and a tool row's progress mark (turning in steps on
// the shared tick when frames are drawn on the CPU).
Item {
    id: spinner
    property color color
    property bool showTrack: true
    property int size: 12
    property int period: 800
    width: size
    height: size

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: spinner.showTrack ? 2 * spinner.size / 24 + 0.5 : 0
        border.color: spinner.Theme.divider
        visible: spinner.showTrack
    }
    Icon {
        id: arc
        objectName: "spinnerArc"
        symbol: "progress.arc"
        color: spinner.color
        size: spinner.size
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: spinner.period
            loops: Animation.Infinite
            running: spinner.visible && !FramePacing.stepped
        }
        SteppedPhase {
            pacing: FramePacing
            running: spinner.visible && FramePacing.stepped
            period: spinner.period
            onPhaseChanged: arc.rotation = 360 * phase
        }
    }
}
