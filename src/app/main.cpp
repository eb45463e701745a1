#include "app/application_shell.h"
#include "app/startup.h"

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

    qm::StartupState state;
    try {
        state = qm::startUp();
    } catch (const qm::StoreError& error) {
        qm::reportFatalStartupError(QString::fromUtf8(error.what()));
        return EXIT_FAILURE;
    }

    qm::ApplicationShell shell;
    for (const QString& notice : std::as_const(state.notices))
        shell.addStartupNotice(notice);

    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("shell"), &shell);
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                     [] { std::fputs("Quillmoor: the main window could not be created.\n", stderr); std::exit(EXIT_FAILURE); },
                     Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    return QApplication::exec();
}
