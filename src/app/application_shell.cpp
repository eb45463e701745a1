/*
 * Passes the menu commands on as signals and gathers the start-up notices into one text.
 */
#include "app/application_shell.h"

namespace qm {

ApplicationShell::ApplicationShell(QObject* parent)
    : QObject(parent)
{
}

void ApplicationShell::addStartupNotice(const QString& notice)
{
    if (notice.isEmpty())
        return;
    // Each further notice goes on its own line, so an earlier one is not lost.
    m_startupNotice = m_startupNotice.isEmpty() ? notice : m_startupNotice + QLatin1Char('\n') + notice;
    emit startupNoticeChanged();
}

void ApplicationShell::newSession() { emit newSessionRequested(); }
void ApplicationShell::openProject() { emit openProjectRequested(); }
void ApplicationShell::showSettings() { emit settingsRequested(); }

} // namespace qm
