/*
 * Answers each store call by running a lambda through GuiExecutor::call, with m_closed passed
 * along so that close() can end a wait. An aborted hop becomes false or a skipped update in two
 * methods, while snapshotFolder() lets the exception through.
 */
#include "backends/embedded/manager_model_store.h"

#include "backends/embedded/embedded_model_manager.h"
#include "platform/gui_executor.h"

namespace qm {

ManagerModelStore::ManagerModelStore(EmbeddedModelManager& manager, std::shared_ptr<GuiExecutor> gui)
    : m_manager(&manager)
    , m_gui(std::move(gui))
{
}

bool ManagerModelStore::isDownloaded(const QString& repository) const
{
    try {
        // The pointer is tested inside the lambda, on the manager's own thread, since the manager
        // may be gone by the time the hop runs.
        return m_gui->call([this, repository] { return m_manager && m_manager->isDownloaded(repository); }, &m_closed);
    } catch (const GuiHopAborted&) {
        return false;
    }
}

QString ManagerModelStore::snapshotFolder(const QString& repository) const
{
    // A failed hop (quitting) lets the caller's load fail with the hop's error.
    return m_gui->call([this, repository] { return m_manager ? m_manager->snapshotURL(repository) : QString(); },
                       &m_closed);
}

void ManagerModelStore::setLoadedModelRepo(const QString& repository)
{
    try {
        m_gui->call([this, repository] {
            if (m_manager)
                m_manager->setLoadedModelRepo(repository);
        }, &m_closed);
    } catch (const GuiHopAborted&) {
        // Quitting: nobody shows the loaded model any more.
    }
}

void ManagerModelStore::close()
{
    m_closed.cancel();
}

} // namespace qm
