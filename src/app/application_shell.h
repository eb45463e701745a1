#pragma once

#include <QObject>
#include <QString>

namespace qm {

// What the main window's QML sees of the application at start-up: the File menu's commands and
// a notice about start-up problems. The commands get their actions with the application state.
class ApplicationShell final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString startupNotice READ startupNotice NOTIFY startupNoticeChanged)

public:
    explicit ApplicationShell(QObject* parent = nullptr);

    QString startupNotice() const { return m_startupNotice; }
    void addStartupNotice(const QString& notice);

    Q_INVOKABLE void newSession();
    Q_INVOKABLE void openProject();
    Q_INVOKABLE void showSettings();

signals:
    void startupNoticeChanged();
    void newSessionRequested();
    void openProjectRequested();
    void settingsRequested();

private:
    QString m_startupNotice;
};

} // namespace qm
