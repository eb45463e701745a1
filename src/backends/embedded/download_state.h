#pragma once

#include <QMetaType>
#include <QString>

namespace qm {

// The state of one on-device model in the model manager. A value with equality: two states are
// equal when their case and that case's payload are equal.
struct DownloadState {
    Q_GADGET
    Q_PROPERTY(Kind kind MEMBER kind)
    Q_PROPERTY(double progress MEMBER progress)
    Q_PROPERTY(QString errorText MEMBER errorText)

public:
    enum class Kind {
        downloading,   // a download runs; `progress` is the share of its bytes fetched, 0 to 1
        failed,        // the last download failed; `errorText` says why
        notDownloaded, // no weights present
        downloaded,    // weights present
    };
    Q_ENUM(Kind)

    Kind kind = Kind::notDownloaded;
    double progress = 0; // downloading only
    QString errorText;   // failed only

    static DownloadState downloading(double progress) { return {Kind::downloading, progress, {}}; }
    static DownloadState failed(const QString& errorText) { return {Kind::failed, 0, errorText}; }
    static DownloadState notDownloaded() { return {Kind::notDownloaded, 0, {}}; }
    static DownloadState downloaded() { return {Kind::downloaded, 0, {}}; }

    bool operator==(const DownloadState& other) const;
};

// A short readable form ("downloading 0.5", "failed: …"), for logs and test messages.
QString describe(const DownloadState& state);

} // namespace qm
