#pragma once

#include "model/conversation.h"
#include "model/stored_history.h"

#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <memory>

namespace qm {

class SessionStore;

// What a history load ends with: the messages, or why they could not be read.
struct LoadedHistory {
    QList<Message> messages;
    QString error; // empty on success
};

// Reads and decodes a stored session's history off the GUI thread. A store file is read through
// a connection of its own; an in-memory store's rows are read at once (they cannot be shared
// across threads) and only decoded in the background. Destroying the loader cancels the work,
// and a result that would come later goes nowhere.
//
// Threading: a GUI-thread object; the work runs on the global thread pool.
class StoredHistoryLoader final : public QObject {
    Q_OBJECT

public:
    StoredHistoryLoader(const SessionStore& store, const QUuid& sessionId, QObject* parent = nullptr);
    ~StoredHistoryLoader() override;

    // 0 to 1, as HistoryProgress::fraction().
    double progress() const { return m_progressShown; }

signals:
    void progressChanged();
    void finished(const qm::LoadedHistory& history);

private:
    void updateProgress();

    std::shared_ptr<HistoryProgress> m_progress;
    QFutureWatcher<LoadedHistory> m_watcher;
    QTimer m_progressTimer;
    double m_progressShown = 0;
};

} // namespace qm
