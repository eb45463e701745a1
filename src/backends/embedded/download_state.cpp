/*
 * Compares download states by kind and by the payload that kind uses, and turns a state into text.
 */
#include "backends/embedded/download_state.h"

namespace qm {

bool DownloadState::operator==(const DownloadState& other) const
{
    if (kind != other.kind)
        return false;
    // Only the payload of the shared kind counts: downloading at 0.5 and at 0.6 differ, while two
    // downloaded states are equal whatever their other fields hold.
    switch (kind) {
    case Kind::downloading:
        return progress == other.progress;
    case Kind::failed:
        return errorText == other.errorText;
    case Kind::notDownloaded:
    case Kind::downloaded:
        return true;
    }
    return true;
}

QString describe(const DownloadState& state)
{
    switch (state.kind) {
    case DownloadState::Kind::downloading:
        return QStringLiteral("downloading %1").arg(state.progress);
    case DownloadState::Kind::failed:
        return QStringLiteral("failed: ") + state.errorText;
    case DownloadState::Kind::notDownloaded:
        return QStringLiteral("notDownloaded");
    case DownloadState::Kind::downloaded:
        return QStringLiteral("downloaded");
    }
    return {};
}

} // namespace qm
