#include "backends/embedded/model_download.h"

#include "backends/embedded/download_lock.h"
#include "backends/embedded/model_folder.h"
#include "backends/embedded/staged_folder.h"
#include "platform/logging.h"
#include "platform/network_thread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace qm {

namespace {

constexpr std::int64_t kMostBytes = std::numeric_limits<std::int64_t>::max();

QList<HubEntry> fetchListing(NetworkThread& network, const ModelDownloadJob& job, const ModelDownloadLimits& limits,
                             const CancellationToken& cancel)
{
    const std::optional<QUrl> url = ModelHub::listingUrl(job.hubBase, job.repository);
    if (!url) {
        throw ModelDownloadError(
            QStringLiteral("The address of the file listing of %1 could not be formed.").arg(job.repository));
    }
    const HttpResponse response = network.fetch({QNetworkRequest(*url), "GET", {}, limits.listingIdle}, cancel).result();
    if (response.failure) {
        throw ModelDownloadError(QStringLiteral("Could not fetch the file listing of %1: %2")
                                     .arg(job.repository, response.failure->message));
    }
    if (response.status != 200) {
        throw ModelDownloadError(QStringLiteral("The model hub answered the file listing of %1 with HTTP status %2.")
                                     .arg(job.repository)
                                     .arg(response.status.value_or(0)));
    }
    return ModelHub::parseListing(response.body);
}

void makeFolder(const QString& path)
{
    if (!QDir().mkpath(path))
        throw ModelDownloadError(QStringLiteral("Could not create the folder %1.").arg(path));
}

// The old folder stays until the new one is complete, so the new bytes must fit beside it;
// failing now spares fetching gigabytes that could never land.
void checkFreeSpace(const QString& folder, std::int64_t needed, const QString& repository)
{
    struct statvfs space {};
    if (needed <= 0 || ::statvfs(QFile::encodeName(folder).constData(), &space) != 0)
        return; // unknown: the writes themselves will tell
    const auto available = std::int64_t(space.f_bavail) * std::int64_t(space.f_frsize);
    if (available >= needed)
        return;
    const QLocale locale;
    throw ModelDownloadError(QStringLiteral("There is not enough free disk space for %1: it needs %2 and %3 are free.")
                                 .arg(repository, locale.formattedDataSize(needed, 1, QLocale::DataSizeTraditionalFormat),
                                          locale.formattedDataSize(available, 1, QLocale::DataSizeTraditionalFormat)));
}

// A weight file is mapped while its model runs, and a mapped file cut short kills the process
// (SIGBUS) at the next read of a lost page. Without write permission the user's own tools (a shell
// redirection, cp onto it, truncate) cannot cut it short in place; replacing or deleting it, which
// leaves the mapped bytes alone, still works.
void makeWeightFileReadOnly(const QString& path)
{
    if (!path.endsWith(QLatin1String(".safetensors")))
        return;
    if (::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IRGRP | S_IROTH) != 0)
        qCWarning(lcEmbeddedModel) << "Could not make" << path << "read-only:" << std::strerror(errno);
}

} // namespace

std::optional<std::int64_t> unlistedBytesAllowed(std::int64_t catalogBytes, std::int64_t listedBytes)
{
    const std::int64_t expected = std::max(catalogBytes, listedBytes);
    if (expected <= 0)
        return std::nullopt;
    const std::int64_t withMargin = expected > kMostBytes - expected / 4 ? kMostBytes : expected + expected / 4;
    return std::max<std::int64_t>(0, withMargin - listedBytes);
}

QList<HubEntry> filesToFetch(const QList<HubEntry>& listing, const QString& repository)
{
    QList<HubEntry> files;
    std::copy_if(listing.begin(), listing.end(), std::back_inserter(files), ModelHub::isFetched);
    if (files.isEmpty())
        throw ModelDownloadError(QStringLiteral("The model hub lists no model files for %1.").arg(repository));
    for (const HubEntry& file : files) {
        if (!ModelHub::isContainedPath(file.path)) {
            throw ModelDownloadError(
                QStringLiteral("The model hub listed a file path that leaves the model's folder: \"%1\".").arg(file.path));
        }
    }
    std::stable_partition(files.begin(), files.end(),
                          [](const HubEntry& file) { return file.path == QLatin1String(ModelFolder::kWeightIndexName); });
    return files;
}

void downloadModelFiles(NetworkThread& network, const ModelDownloadJob& job, const ModelDownloadLimits& limits,
                        const std::function<void(double)>& onProgress, const CancellationToken& cancel)
{
    const QList<HubEntry> files = filesToFetch(fetchListing(network, job, limits, cancel), job.repository);

    // Sizes are the hub's word: their sum saturates rather than wraps, so absurd sizes fail the
    // free-space check instead of passing it.
    std::int64_t total = 0;
    bool someUnlisted = false;
    for (const HubEntry& file : files) {
        const std::int64_t size = file.size.value_or(0);
        total = size > kMostBytes - total ? kMostBytes : total + size;
        someUnlisted = someUnlisted || !file.size;
    }
    std::int64_t done = 0;
    // A file of unlisted size that never ends would otherwise stop only at a full disk.
    std::optional<std::int64_t> unlistedLeft = unlistedBytesAllowed(job.catalogBytes, total);

    makeFolder(QFileInfo(QDir::cleanPath(job.folder)).path());
    const DownloadLock lock(job.folder, job.repository);
    // Files the listing gives no size for are judged by the catalog's size of the whole model.
    const std::int64_t expected = someUnlisted ? std::max(total, job.catalogBytes) : total;
    checkFreeSpace(QFileInfo(QDir::cleanPath(job.folder)).path(), expected, job.repository);
    // Fetched beside the folder and swapped in whole, so a failed download changes nothing.
    StagedFolder staged(job.folder);
    const QDir folder(staged.path());
    for (const HubEntry& file : files) {
        const std::optional<QUrl> url = ModelHub::fileUrl(job.hubBase, job.repository, file.path);
        if (!url)
            throw ModelDownloadError(QStringLiteral("The address of %1 could not be formed.").arg(file.path));
        const QString destination = folder.filePath(file.path);
        makeFolder(QFileInfo(destination).path());

        const std::int64_t size = file.size.value_or(0);
        FileTransfer transfer{*url, destination, file.path, file.size, file.sha256, {}, unlistedLeft};
        if (total >= 1) {
            transfer.onProgress = [&onProgress, size, done, total](double fraction) {
                onProgress((fraction * double(size) + double(done)) / double(total));
            };
        }
        downloadFile(network, transfer, limits.file, cancel);
        makeWeightFileReadOnly(destination);
        if (!file.size && unlistedLeft)
            *unlistedLeft -= QFileInfo(destination).size();

        done += size;
        if (total >= 1)
            onProgress(double(done) / double(total));
    }
    if (!ModelFolder::holdsWeights(staged.path())) {
        throw ModelDownloadError(
            QStringLiteral("The download of %1 ended without a complete set of weight files.").arg(job.repository));
    }
    staged.commit(FolderSwap::exchange, cancel);
    onProgress(1.0);
}

} // namespace qm
