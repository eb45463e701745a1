import QtQuick
import Quillmoor

// Shown while the model works before anything visible arrives: the elapsed time and a bar
// sweeping across its track (in steps on the shared tick when frames are drawn on the CPU).
Column {
    id: indicator
    property var streaming
    spacing: 6

    AgentText {
        objectName: "elapsedText"
        text: indicator.streaming.elapsedText
        color: Theme.secondaryText
        font.pixelSize: 11
    }
    Rectangle {
        id: track
        width: indicator.width
        height: 3
        radius: 1.5
        color: Theme.panelBackground
        clip: true
        property real phase: 0
        Rectangle {
            objectName: "workingBar"
            readonly property real barWidth: track.width * 0.35
            width: barWidth
            height: 3
            radius: 1.5
            color: Theme.accent
            x: (track.width + barWidth) * track.phase - barWidth
        }
        NumberAnimation on phase {
            from: 0
            to: 1
            duration: 1100
            easing.type: Easing.InOutQuad
            loops: Animation.Infinite
            running: indicator.visible && !FramePacing.stepped
        }
        SteppedPhase {
            pacing: FramePacing
            running: indicator.visible && FramePacing.stepped
            period: 1100
            easing.type: Easing.InOutQuad
            onPhaseChanged: track.phase = phase
        }
    }
}
