#pragma once

#include "backends/embedded/file_download.h"
#include "backends/embedded/model_hub.h"
#include "platform/cancellation.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>

namespace qm {

class NetworkThread;

// Time limits of a model download.
struct ModelDownloadLimits {
    std::chrono::milliseconds listingIdle{std::chrono::seconds(60)};
    FileTransferLimits file;
};

// One model to fetch from the hub into a folder.
struct ModelDownloadJob {
    QUrl hubBase;
    QString repository; // "namespace/name"
    QString folder;     // where the repository's files go, keeping their repository paths
    // The catalog's download size of the model, 0 when unknown: with the listed sizes it bounds
    // files whose size the listing leaves out.
    std::int64_t catalogBytes = 0;
};

// How many bytes the files of a listing that gives no size may take together: what the model is
// expected to take (the catalog's size or the listed sizes, whichever is larger), a quarter more
// for the catalog's rounding, less the listed sizes. None when nothing is known.
std::optional<std::int64_t> unlistedBytesAllowed(std::int64_t catalogBytes, std::int64_t listedBytes);

// The files of a listing that a download fetches, in the order it fetches them: the fetched
// entries in listing order, except that the weight index comes first, so a folder that holds
// some shards also holds the index that names the missing ones. Throws ModelDownloadError when
// no entry is fetched or a fetched path could leave the model's folder.
QList<HubEntry> filesToFetch(const QList<HubEntry>& listing, const QString& repository);

// Fetches the listing of the repository, then each file it names one after another, streaming
// each to disk. `onProgress` receives the share of all listed bytes fetched so far (only when
// the listing gives sizes) and 1.0 at the end; files without a listed size together take at most
// unlistedBytesAllowed(); it may be called on any thread. Blocks the calling
// thread, which must be neither the network thread nor the GUI thread. Throws ModelDownloadError.
void downloadModelFiles(NetworkThread& network, const ModelDownloadJob& job, const ModelDownloadLimits& limits,
                        const std::function<void(double)>& onProgress, const CancellationToken& cancel);

} // namespace qm
