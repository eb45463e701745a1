#pragma once

#include "model/model_container.h"

#include <QObject>

#include <functional>
#include <memory>
#include <thread>

namespace qm {

// Opens the session store (makeModelContainer(): the lock, the whole-file check, the recovery of
// a damaged store) on a thread of its own, so the window can show while a large store is read.
// `done` gets the container on the GUI thread; `failed` gets why not even an in-memory store
// could be made. Destroying it stops the check of the store (cancel()), waits for the opening to
// end and reports nothing after.
//
// Threading: made and destroyed on the GUI thread.
class StoreOpening final : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(ModelContainer)>;
    using Failed = std::function<void(const QString& error)>;

    StoreOpening(QString storePath, SessionStore::Options options, Done done, Failed failed,
                 QObject* parent = nullptr);
    ~StoreOpening() override;

    bool isRunning() const { return m_running; }
    // Stops the opening for quitting: a whole-file check under way is interrupted, and nothing is
    // reported after. The store is left as it was found (the next start checks it again); only
    // work that changes files (moving a damaged store aside) is finished first.
    void cancel();

private:
    Done m_done;
    Failed m_failed;
    bool m_running = true;
    CancellationToken m_cancel;
    std::thread m_thread;
};

} // namespace qm
