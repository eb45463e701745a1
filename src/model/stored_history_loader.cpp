#include "model/stored_history_loader.h"

#include "model/session_store.h"
#include "platform/logging.h"

#include <QPromise>
#include <QThreadPool>

#include <optional>

namespace qm {

namespace {

constexpr int kProgressIntervalMs = 100;
constexpr qsizetype kDecodeBatchBytes = 16 << 20;

// Reads (unless the rows are given) and decodes; failures become the result's error.
LoadedHistory loadHistory(const QString& storePath, const QUuid& sessionId, std::optional<QList<QMMessage>> rows,
                          HistoryProgress& progress)
{
    try {
        if (rows) {
            progress.read = rows->size();
            return {toMessages(*std::move(rows), &progress), {}};
        }
        // Each batch is decoded, and its stored bytes let go, before the next is read, so the
        // raw history of a conversation with pasted files is never held whole beside the decoded.
        QList<Message> messages;
        SessionStore::readMessages(storePath, sessionId, kDecodeBatchBytes, [&](QList<QMMessage> batch) {
            progress.read += batch.size();
            if (progress.cancelled)
                return false;
            messages.append(toMessages(std::move(batch), &progress));
            return !progress.cancelled;
        });
        return {messages, {}};
    } catch (const std::exception& error) {
        return {{}, QString::fromUtf8(error.what())};
    }
}

} // namespace

StoredHistoryLoader::StoredHistoryLoader(const SessionStore& store, const QUuid& sessionId, QObject* parent)
    : QObject(parent)
    , m_progress(std::make_shared<HistoryProgress>())
{
    std::optional<QList<QMMessage>> rows;
    try {
        m_progress->expected = store.messageCount(sessionId);
        if (store.isInMemory())
            rows = store.messages(sessionId);
    } catch (const StoreError& error) {
        // The background read reports the failure (or, for an in-memory store, reads nothing).
        qCWarning(lcStore) << "Could not size a stored session's history:" << error.what();
        if (store.isInMemory())
            rows = QList<QMMessage>();
    }

    connect(&m_watcher, &QFutureWatcher<LoadedHistory>::finished, this, [this] {
        m_progressTimer.stop();
        emit finished(m_watcher.future().result());
    });
    connect(&m_progressTimer, &QTimer::timeout, this, &StoredHistoryLoader::updateProgress);
    m_progressTimer.start(kProgressIntervalMs);

    auto promise = std::make_shared<QPromise<LoadedHistory>>();
    m_watcher.setFuture(promise->future());
    promise->start();
    QThreadPool::globalInstance()->start([promise, progress = m_progress, path = store.path(), sessionId,
                                          rows = std::move(rows)]() mutable {
        promise->addResult(loadHistory(path, sessionId, std::move(rows), *progress));
        promise->finish();
    });
}

StoredHistoryLoader::~StoredHistoryLoader()
{
    m_progress->cancelled = true;
}

void StoredHistoryLoader::updateProgress()
{
    const double now = m_progress->fraction();
    if (now == m_progressShown)
        return;
    m_progressShown = now;
    emit progressChanged();
}

} // namespace qm
