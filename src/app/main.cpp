#include "app/application_shell.h"
#include "platform/logging.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    QtWebEngineQuick::initialize();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmoor"));
    QApplication::setOrganizationName(QStringLiteral("Quillmoor"));

    qm::ApplicationShell shell;

    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("shell"), &shell);
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                     [] { std::fputs("Quillmoor: the main window could not be created.\n", stderr); std::exit(EXIT_FAILURE); },
                     Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    return QApplication::exec();
}
