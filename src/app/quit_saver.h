#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace qm {

class AgentSession;

// Has every session try once more to save what the store refused, waiting for another
// connection's lock until `deadline` at most. Returns how many messages stay unsaved; `reason`
// gets the store's words for the last refusal.
int saveKeptBack(const QList<AgentSession*>& sessions, QDeadlineTimer deadline, QString* reason);

// Saves what the store refused before the window closes, without holding the window while
// another process holds the store: each try waits for that lock only a moment, and the tries
// repeat on a timer until everything is saved or the quit wait is over.
//
// Threading: a GUI-thread object.
class QuitSaver final : public QObject {
    Q_OBJECT

public:
    // The sessions to save, asked again for every try (a saved, replaced session may go).
    using Sessions = std::function<QList<AgentSession*>()>;
    // Each try waits this long at most for another connection's lock.
    static constexpr std::chrono::milliseconds kTryWait{20};
    static constexpr std::chrono::milliseconds kTryInterval{50};

    QuitSaver(Sessions sessions, std::chrono::milliseconds wait, QObject* parent = nullptr);

    // Tries once without waiting for a lock. True when nothing is left unsaved (the window may
    // close now); otherwise the tries go on and finished() tells how they ended. While they run,
    // another call changes nothing and returns false.
    bool start();
    bool isRunning() const { return m_timer.isActive(); }

signals:
    void runningChanged();
    // Empty when everything was saved; otherwise what the user is told before messages are lost.
    void finished(const QString& problem);

private:
    void tryAgain();

    Sessions m_sessions;
    std::chrono::milliseconds m_wait;
    QDeadlineTimer m_deadline;
    QTimer m_timer;
};

} // namespace qm
