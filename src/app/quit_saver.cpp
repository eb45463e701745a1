#include "app/quit_saver.h"

#include "agent/agent_session.h"
#include "app/app_state.h"

namespace qm {

QuitSaver::QuitSaver(Sessions sessions, std::chrono::milliseconds wait, QObject* parent)
    : QObject(parent)
    , m_sessions(std::move(sessions))
    , m_wait(wait)
{
    m_timer.setInterval(kTryInterval);
    connect(&m_timer, &QTimer::timeout, this, &QuitSaver::tryAgain);
}

int saveKeptBack(const QList<AgentSession*>& sessions, QDeadlineTimer deadline, QString* reason)
{
    int unsaved = 0;
    for (AgentSession* session : sessions) {
        if (const auto failure = session->saveKeptBack(deadline)) {
            unsaved += session->unsavedMessageCount();
            *reason = *failure;
        }
    }
    return unsaved;
}

bool QuitSaver::start()
{
    if (isRunning())
        return false;
    QString reason;
    if (saveKeptBack(m_sessions(), QDeadlineTimer(0), &reason) == 0)
        return true;
    m_deadline = QDeadlineTimer(m_wait);
    m_timer.start();
    emit runningChanged();
    return false;
}

void QuitSaver::tryAgain()
{
    const auto left = std::chrono::milliseconds(std::max<qint64>(0, m_deadline.remainingTime()));
    QString reason;
    const int unsaved = saveKeptBack(m_sessions(), QDeadlineTimer(std::min(kTryWait, left)), &reason);
    if (unsaved > 0 && !m_deadline.hasExpired())
        return;
    m_timer.stop();
    emit runningChanged();
    emit finished(unsaved == 0 ? QString() : messagesNotSavedText(unsaved, reason));
}

} // namespace qm
