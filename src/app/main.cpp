#include "app/quillmoor_app.h"
#include "app/startup.h"
#include "ui/agent/renderer_check.h"

#include <QApplication>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    QtWebEngineQuick::initialize();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmoor"));
    QApplication::setOrganizationName(QStringLiteral("Quillmoor"));
    qm::chooseSceneGraph();

    // The session store is opened while the window shows; if not even an in-memory store can
    // be made, the run ends with a message.
    qm::QuillmoorApp quillmoor(qm::startUp());
    if (!quillmoor.showMainWindow()) {
        std::fputs("Quillmoor: the main window could not be created.\n", stderr);
        return EXIT_FAILURE;
    }
    return QApplication::exec();
}
