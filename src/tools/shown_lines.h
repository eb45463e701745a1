#pragma once

#include <QByteArray>

#include <cstddef>

namespace qm {

// The read tools show at most this many bytes of one line, cut at a character boundary.
inline constexpr std::size_t kMaxShownLineBytes = 2000;
// Their results stop growing once they pass this many bytes.
inline constexpr qsizetype kMaxResultBytes = 1024 * 1024;

// A line of valid UTF-8 as the read tools show it: whole when it is short enough, else its first
// kMaxShownLineBytes at most and a note that it was cut. `continues` says the line goes on past
// the bytes given.
QByteArray shownLine(const char* data, std::size_t size, bool continues = false);

} // namespace qm
