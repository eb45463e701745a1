import QtQuick
import Quillmoor

// The workspace with its tabs (placeholder until the workspace lands).
Rectangle {
    color: Theme.panelBackground
}
