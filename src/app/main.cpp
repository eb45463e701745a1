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

    qm::StartupState state;
    try {
        state = qm::startUp();
    } catch (const qm::StoreError& error) {
        qm::reportFatalStartupError(QString::fromUtf8(error.what()));
        return EXIT_FAILURE;
    }

    qm::QuillmoorApp quillmoor(std::move(state));
    if (!quillmoor.showMainWindow()) {
        std::fputs("Quillmoor: the main window could not be created.\n", stderr);
        return EXIT_FAILURE;
    }
    return QApplication::exec();
}
