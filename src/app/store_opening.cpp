/*
 * Runs makeModelContainer() on a worker thread and queues the container or the error text back to
 * the object's own thread.
 */
#include "app/store_opening.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace qm {

StoreOpening::StoreOpening(QString storePath, SessionStore::Options options, Done done, Failed failed,
                           QObject* parent)
    : QObject(parent)
    , m_done(std::move(done))
    , m_failed(std::move(failed))
    , m_cancel(options.cancelCheck)
{
    QThread* gui = thread();
    m_thread = std::thread([this, gui, storePath = std::move(storePath), options] {
        // Reports are queued to this object, so none arrives once it is gone.
        try {
            auto container = std::make_shared<ModelContainer>(makeModelContainer(storePath, options));
            if (options.cancelCheck.isCancelled())
                return; // quitting: the store made meanwhile closes here
            // Only the thread a QObject lives in can move it elsewhere, so this happens here,
            // before the hand-over.
            container->store->moveToThread(gui);
            QMetaObject::invokeMethod(this, [this, container] {
                m_running = false;
                m_done(std::move(*container));
            }, Qt::QueuedConnection);
        } catch (const StoreError& error) {
            QMetaObject::invokeMethod(this, [this, error = QString::fromUtf8(error.what())] {
                m_running = false;
                m_failed(error);
            }, Qt::QueuedConnection);
        }
    });
}

void StoreOpening::cancel()
{
    m_cancel.cancel();
}

StoreOpening::~StoreOpening()
{
    // Cancelling first shortens the wait in join(). Without the join, destroying a joinable
    // std::thread would end the process, and the worker could use this object after its end.
    cancel();
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace qm
