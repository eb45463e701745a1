import QtQuick
import Quillmoor

// The project sidebar (placeholder until the workspace lands).
Rectangle {
    color: Theme.windowBackground
}
