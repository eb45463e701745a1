#pragma once

#include "model/tool_types.h"

#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>
#include <vector>

namespace qm {

// A file's git state; the raw values are the badge letters.
enum class GitStatus { modified, added, deleted, untracked };

QString gitStatusText(GitStatus status);
std::optional<GitStatus> gitStatusFromText(QStringView text);

// The mode of the project search.
enum class SearchScope { filenames, contents };

// One hit of the project search.
struct SearchResult {
    QUuid id;
    QUrl url;
    std::optional<int> line; // from 1, content hits only
    QString preview;
};

// One entry of the project tree. A new id for every node of every build.
struct FileNode {
    QUuid id;
    QString name;
    QUrl url;
    bool isDirectory = false;
    std::optional<QString> language;
    std::optional<std::vector<FileNode>> children;
    std::optional<GitStatus> gitStatus;
};

// `view` shows a file read-only; `diff` shows a pending change of it.
struct TabMode {
    enum class Kind { view, diff };
    Kind kind = Kind::view;
    std::optional<DiffPayload> diff; // present for `diff`

    static TabMode view() { return {Kind::view, std::nullopt}; }
    static TabMode diffOf(DiffPayload payload) { return {Kind::diff, std::move(payload)}; }
};

// One open tab of the workspace. A diff tab takes the id of the approval request it shows.
struct WorkspaceTab {
    QUuid id;
    FileNode fileNode;
    TabMode mode;
};

} // namespace qm
