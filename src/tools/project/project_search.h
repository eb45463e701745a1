#pragma once

#include "model/workspace_types.h"

#include <QString>

#include <atomic>
#include <vector>

namespace qm::project {

// A walk ends after the entry that takes the number of hits past this.
inline constexpr std::size_t kSearchHitLimit = 200;

// The hits of one walk of `rootPath`: every non-hidden entry below it, pre-order with each
// folder's entries sorted by name, never descending into symbolic links. `filenames` matches
// entry names, `contents` each line of every regular file that is valid UTF-8 (FIFOs and
// devices are never opened), both case-insensitively. An empty query matches nothing. The walk
// stops early, returning what it has, once `cancel` is true. Runs on the caller's thread.
std::vector<SearchResult> searchFolder(const QString& rootPath, const QString& query, SearchScope scope,
                                       const std::atomic<bool>& cancel);

} // namespace qm::project
