#include "platform/gui_executor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace qm {

GuiExecutor::GuiExecutor(QObject* parent)
    : QObject(parent)
{
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &GuiExecutor::shutdown);
}

GuiExecutor::~GuiExecutor()
{
    shutdown();
}

void GuiExecutor::shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        m_shutDown = true;
        // A closure that already runs on the GUI thread is left to finish.
        for (const auto& slot : m_waiting) {
            if (!slot->started)
                slot->aborted = true;
        }
    }
    m_changed.notify_all();
}

bool GuiExecutor::isShutDown() const
{
    std::lock_guard lock(m_mutex);
    return m_shutDown;
}

bool GuiExecutor::isGuiThread() const
{
    return QThread::currentThread() == thread();
}

void GuiExecutor::runAndWait(const std::shared_ptr<SlotBase>& slot, std::function<void()> task,
                             const CancellationToken* lifetime)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_shutDown || (lifetime && lifetime->isCancelled()))
            throw GuiHopAborted();
        m_waiting.insert(slot);
    }
    CancellationToken::Registration wake;
    if (lifetime) {
        wake = lifetime->onCancel([this, slot] {
            {
                std::lock_guard lock(m_mutex);
                if (!slot->started)
                    slot->aborted = true;
            }
            m_changed.notify_all();
        });
    }
    QMetaObject::invokeMethod(
        this,
        [this, slot, task = std::move(task)] {
            {
                std::lock_guard lock(m_mutex);
                if (slot->aborted || m_shutDown) {
                    slot->aborted = true;
                    return;
                }
                slot->started = true;
            }
            task();
            {
                std::lock_guard lock(m_mutex);
                slot->finished = true;
                m_waiting.erase(slot);
            }
            m_changed.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return slot->finished || slot->aborted; });
    m_waiting.erase(slot);
    if (!slot->finished)
        throw GuiHopAborted();
}

} // namespace qm
