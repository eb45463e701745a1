import QtQuick
import Quillmoor

// The strip of open tabs, left to right, each followed by a short divider.
Rectangle {
    id: bar
    property alias model: strip.model
    signal selected(string tabId)
    signal closed(string tabId)

    implicitHeight: 34
    color: Theme.raisedSurface

    ListView {
        id: strip
        objectName: "tabStrip"
        anchors.fill: parent
        orientation: ListView.Horizontal
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        delegate: Row {
            required property string tabId
            required property string name
            required property bool isDiff
            required property bool isActive
            height: strip.height
            FileTab {
                tabId: parent.tabId
                name: parent.name
                isDiff: parent.isDiff
                isActive: parent.isActive
                height: parent.height
                onSelected: bar.selected(tabId)
                onClosed: bar.closed(tabId)
            }
            PaneDivider {
                vertical: true
                height: 24
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
