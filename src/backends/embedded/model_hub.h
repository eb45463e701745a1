#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace qm {

// Why a model download failed; `message()` is the readable text the user sees.
class ModelDownloadError : public std::runtime_error {
public:
    explicit ModelDownloadError(const QString& message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {
    }
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

// One item of the hub's file listing of a repository.
struct HubEntry {
    QString type; // "file", "directory", ...
    QString path; // inside the repository, "/" between folders
    std::optional<std::int64_t> size;
    QByteArray sha256{}; // lowercase hex of the content's SHA-256 (a large-file "lfs" "oid"); empty when not listed

    bool operator==(const HubEntry&) const = default;
};

// Addresses on the model hub and the rules for what a download fetches. Pure functions.
namespace ModelHub {

// The hub's base address this build was configured with (ends with "/").
QUrl defaultBaseUrl();

// base + "api/models/" + repository + "/tree/main?recursive=true"; none when it cannot be formed.
std::optional<QUrl> listingUrl(const QUrl& base, const QString& repository);

// base + repository + "/resolve/main/" + path, each path segment percent-encoded; none when it
// cannot be formed.
std::optional<QUrl> fileUrl(const QUrl& base, const QString& repository, const QString& path);

// Reads the listing: a JSON array of objects with a "type" and a "path" text, an optional (or
// null) non-negative integer "size" and an optional "lfs" object whose "oid" is a SHA-256 in hex;
// other keys (and an "lfs" without such an "oid") are ignored. Throws ModelDownloadError.
QList<HubEntry> parseListing(const QByteArray& json);

// The file-name patterns of the files a download fetches, in order.
const QStringList& fetchedFilePatterns();

// Whether a download fetches this entry: a "file" whose last path component matches one of the
// patterns (fnmatch without flags, so case-sensitive).
bool isFetched(const HubEntry& entry);

// Whether a relative path stays inside the folder it is joined to: not empty, no leading "/",
// no empty, "." or ".." component, no backslash and no NUL (which would cut the name short).
bool isContainedPath(const QString& path);

} // namespace ModelHub
} // namespace qm
