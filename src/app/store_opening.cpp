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
{
    QThread* gui = thread();
    m_thread = std::thread([this, gui, storePath = std::move(storePath), options] {
        // Reports are queued to this object, so none arrives once it is gone.
        try {
            auto container = std::make_shared<ModelContainer>(makeModelContainer(storePath, options));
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

StoreOpening::~StoreOpening()
{
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace qm
