#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qm::bench {

// A deterministic corpus of source code (C++, Python, JavaScript, shell, JSON) with varied
// identifiers, numbers, comments and indentation, cut into files of a few kilobytes.
std::vector<std::string> buildSourceCorpus(std::size_t totalBytes);

} // namespace qm::bench
