#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace qm {

// Files larger than this are never read by the loop (previews, guards, follow-ups).
inline constexpr std::int64_t kMaxLoopFileBytes = 8 * 1024 * 1024;

// How reading a file for the loop went.
enum class FileReadStatus { ok, missing, notRegular, tooLarge, unreadable, notUtf8 };

struct FileReadResult {
    FileReadStatus status = FileReadStatus::unreadable;
    QString text; // for ok; for notUtf8 decoded with U+FFFD in place of the bad bytes
    QByteArray sha256; // of the bytes read, for ok and notUtf8
};

// Reads a whole file as strict UTF-8 text, but only a regular file of at most `maxBytes`: a FIFO,
// a device or a folder is never opened for reading (so nothing blocks), a huge file never loaded.
FileReadResult readLoopFile(const QString& absolutePath, std::int64_t maxBytes = kMaxLoopFileBytes);

// A file's content as shown to the model: the first 8000 user-perceived characters followed by
// "\n…(truncated)" when it is longer, else the whole text.
QString contentForModel(const QString& text);

} // namespace qm
