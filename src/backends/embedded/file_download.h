#pragma once

#include "platform/cancellation.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace qm {

class NetworkThread;

// Time limits of one file transfer.
struct FileTransferLimits {
    std::chrono::milliseconds idle{std::chrono::seconds(120)}; // no data for this long fails it
    std::chrono::milliseconds total{std::chrono::hours(6)};    // longer than this in all fails it
};

// What one file transfer needs besides the network.
struct FileTransfer {
    QUrl url;
    QString destination; // the finished file's path; its parent folder must exist
    QString name;        // how errors name the file
    std::optional<std::int64_t> expectedSize; // the listed size, binding even when 0; none when unknown
    QByteArray sha256{};                      // the body's SHA-256 in lowercase hex; empty when unknown
    // The fetched share, min(written / expectedSize, 1), when the size is known and not 0; called
    // on the network thread.
    std::function<void(double)> onProgress;
    // Without a listed size: a body growing past this many bytes is cut off (none: no bound).
    std::optional<std::int64_t> unlistedSizeLimit{};
};

// Fetches `transfer.url` (redirects followed) and streams the body into "<destination>.part",
// which is synced to disk and moved over `destination` once the whole body has arrived with a
// success (2xx) status (and, when known, exactly `expectedSize` bytes with the `sha256` checksum;
// a body growing past `expectedSize`, or past `unlistedSizeLimit` when there is none, is cut off
// at once).
// Nothing lands at `destination` otherwise, and the ".part" file is removed. Blocks the calling
// thread, which must be neither the network thread nor the GUI thread. Cancelling `cancel` aborts
// the transfer. Throws ModelDownloadError with a readable message on any failure.
void downloadFile(NetworkThread& network, const FileTransfer& transfer, const FileTransferLimits& limits,
                  const CancellationToken& cancel);

// The temporary name a file is streamed to before it is moved into place.
QString partialFilePath(const QString& destination);

} // namespace qm
