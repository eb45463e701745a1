#include "backends/embedded/file_download.h"

#include "backends/embedded/model_hub.h"
#include "platform/network_thread.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <unistd.h>

namespace qm {

namespace {

// An error page longer than this is not read to its end.
constexpr std::int64_t kMaxErrorBodyBytes = 1 << 20;

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

// Writes the answer's body to the ".part" file as it arrives, on the network thread, and tells
// the waiting thread how the transfer ended.
class PartFileSink final : public NetworkStreamHandler {
public:
    PartFileSink(FileTransfer transfer, QString partPath)
        : m_transfer(std::move(transfer))
        , m_file(std::move(partPath))
    {
    }

    bool onResponse(int status) override
    {
        if (!isSuccess(status)) {
            // Read the (short) error page to its end rather than abort: it is simply dropped.
            m_statusError = QStringLiteral("The model hub answered the request for %1 with HTTP status %2.")
                                .arg(m_transfer.name)
                                .arg(status);
            return true;
        }
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            finish(writeError());
            return false;
        }
        return true;
    }

    bool onData(const QByteArray& bytes) override
    {
        if (m_statusError) {
            m_errorBodyBytes += bytes.size();
            if (m_errorBodyBytes <= kMaxErrorBodyBytes)
                return true;
            finish(m_statusError);
            return false;
        }
        if (!m_file.isOpen())
            return true; // the body of a response the network layer handles itself
        if (m_transfer.expectedSize && m_written + bytes.size() > *m_transfer.expectedSize) {
            finish(QStringLiteral("Downloading %1 gave more than the %2 bytes the model hub lists.")
                       .arg(m_transfer.name)
                       .arg(*m_transfer.expectedSize));
            return false;
        }
        if (!m_transfer.expectedSize && m_transfer.unlistedSizeLimit &&
            m_written + bytes.size() > *m_transfer.unlistedSizeLimit) {
            finish(QStringLiteral("Downloading %1 was stopped at %2: the model hub lists no size for it, and it grew "
                                  "past what the whole model should take.")
                       .arg(m_transfer.name, QLocale().formattedDataSize(*m_transfer.unlistedSizeLimit, 1,
                                                                         QLocale::DataSizeTraditionalFormat)));
            return false;
        }
        if (!writeAll(bytes)) {
            finish(writeError());
            return false;
        }
        if (!m_transfer.sha256.isEmpty())
            m_hash.addData(bytes);
        m_written += bytes.size();
        if (m_transfer.expectedSize.value_or(0) > 0 && m_transfer.onProgress)
            m_transfer.onProgress(std::min(double(m_written) / double(*m_transfer.expectedSize), 1.0));
        return true;
    }

    void onEnd(const std::optional<NetworkFailure>& failure) override
    {
        if (m_statusError) {
            finish(m_statusError);
        } else if (failure) {
            finish(QStringLiteral("Downloading %1 failed: %2").arg(m_transfer.name, failure->message));
        } else if (!m_file.isOpen()) {
            finish(QStringLiteral("The model hub sent no answer for %1.").arg(m_transfer.name));
        } else if (!m_file.flush()) {
            finish(writeError());
        } else if (m_transfer.expectedSize && m_written != *m_transfer.expectedSize) {
            // A server that closes early without a length looks like a finished body.
            finish(QStringLiteral("Downloading %1 gave %2 bytes instead of the %3 bytes the model hub lists.")
                       .arg(m_transfer.name)
                       .arg(m_written)
                       .arg(*m_transfer.expectedSize));
        } else if (!m_transfer.sha256.isEmpty() && m_hash.result().toHex() != m_transfer.sha256) {
            finish(QStringLiteral("Downloading %1 gave bytes whose SHA-256 checksum differs from the one the model "
                                  "hub lists; the file was damaged on the way.")
                       .arg(m_transfer.name));
        } else {
            finish(std::nullopt);
        }
    }

    // Waits until the transfer ended; false when `limit` passed first.
    bool waitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_ended.wait_for(lock, limit, [this] { return m_outcome.has_value(); });
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_ended.wait(lock, [this] { return m_outcome.has_value(); });
    }
    // Why the ended transfer failed; none when it succeeded.
    std::optional<QString> error() const
    {
        std::lock_guard lock(m_mutex);
        return m_outcome.value_or(std::nullopt);
    }

private:
    // A full disk first shows as a short write without an error; writing the rest then gives the
    // system's reason.
    bool writeAll(const QByteArray& bytes)
    {
        for (qint64 done = 0; done < bytes.size();) {
            const qint64 written = m_file.write(bytes.constData() + done, bytes.size() - done);
            if (written <= 0)
                return false;
            done += written;
        }
        return true;
    }

    QString writeError() const
    {
        const QString reason = m_file.error() == QFileDevice::NoError ? QStringLiteral("nothing more could be written")
                                                                      : m_file.errorString();
        return QStringLiteral("Could not write %1: %2").arg(m_file.fileName(), reason);
    }

    void finish(std::optional<QString> error)
    {
        m_file.close();
        {
            std::lock_guard lock(m_mutex);
            if (m_outcome)
                return;
            m_outcome = std::move(error);
        }
        m_ended.notify_all();
    }

    const FileTransfer m_transfer;
    QFile m_file;                         // used on the network thread only
    std::int64_t m_written = 0;           // network thread only
    QCryptographicHash m_hash{QCryptographicHash::Sha256}; // network thread only
    std::optional<QString> m_statusError; // network thread only
    std::int64_t m_errorBodyBytes = 0;    // network thread only
    mutable std::mutex m_mutex;           // guards m_outcome
    std::condition_variable m_ended;
    std::optional<std::optional<QString>> m_outcome;
};

QString durationText(std::chrono::milliseconds duration)
{
    using namespace std::chrono;
    if (duration >= hours(1) && duration % hours(1) == milliseconds(0)) {
        const auto count = duration_cast<hours>(duration).count();
        return count == 1 ? QStringLiteral("1 hour") : QStringLiteral("%1 hours").arg(count);
    }
    if (duration == seconds(1))
        return QStringLiteral("1 second");
    return QStringLiteral("%1 seconds").arg(double(duration.count()) / 1000.0);
}

// Puts the finished body on disk before it takes the final name, so a crash right after the move
// cannot leave a complete-looking file with lost contents.
void syncToDisk(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || ::fdatasync(file.handle()) != 0) {
        const QString reason = file.isOpen() ? QString::fromLocal8Bit(std::strerror(errno)) : file.errorString();
        QFile::remove(path);
        throw ModelDownloadError(QStringLiteral("Could not write %1: %2").arg(path, reason));
    }
}

void moveIntoPlace(const QString& from, const QString& to, const QString& name)
{
    syncToDisk(from);
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(), error);
    if (error) {
        QFile::remove(from);
        throw ModelDownloadError(QStringLiteral("Could not move %1 into place at %2: %3")
                                     .arg(name, to, QString::fromStdString(error.message())));
    }
}

} // namespace

QString partialFilePath(const QString& destination)
{
    return destination + QStringLiteral(".part");
}

void downloadFile(NetworkThread& network, const FileTransfer& transfer, const FileTransferLimits& limits,
                  const CancellationToken& cancel)
{
    const QString partPath = partialFilePath(transfer.destination);
    auto sink = std::make_shared<PartFileSink>(transfer, partPath);

    // Its own token, so the time limit can abort this transfer alone.
    CancellationToken transferCancel;
    const auto link = cancel.onCancel([transferCancel] { transferCancel.cancel(); });

    QNetworkRequest request(transfer.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    network.openStream({request, "GET", {}, limits.idle}, sink, transferCancel);

    std::optional<QString> error;
    if (sink->waitFor(limits.total)) {
        error = sink->error();
    } else {
        transferCancel.cancel();
        sink->wait();
        error = QStringLiteral("Downloading %1 took longer than %2.").arg(transfer.name, durationText(limits.total));
    }
    // A download stopped as its last bytes came is not synced and moved: that would hold up the stop.
    if (!error && cancel.isCancelled())
        error = QStringLiteral("Downloading %1 was stopped.").arg(transfer.name);
    if (error) {
        QFile::remove(partPath);
        throw ModelDownloadError(*error);
    }
    moveIntoPlace(partPath, transfer.destination, transfer.name);
}

} // namespace qm
