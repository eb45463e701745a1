#pragma once

#include <QString>
#include <QUrl>

#include <vector>

namespace qm {

// What the code view shows for a file that cannot be read or is not UTF-8.
inline constexpr char kUnreadableFileText[] = "[Binary or unreadable]";

// The code view shows at most this many bytes of a file; the rest is left out with a notice.
inline constexpr qint64 kCodeViewByteLimit = qint64(4) << 20;

// True for the files shown rendered as well as as text: the lower-cased extension (after the
// last dot of the last path component) is "html", "htm" or "svg".
bool isPreviewable(const QUrl& url);

// The text of a file as far as the code view shows it.
struct FileText {
    bool readable = false; // false: missing, not a regular file, unreadable, or not UTF-8
    QString text;          // the first `limit` bytes at most, decoded
    bool cut = false;      // the file holds more than was read
    qint64 fileSize = 0;
};

// Reads the first `limit` bytes of a regular file (FIFOs, devices and folders are never opened,
// so this cannot block on them) and decodes them as strict UTF-8. A cut that falls inside a
// character drops that character. Blocks on the disk: call it off the GUI thread.
FileText readFileText(const QString& path, qint64 limit = kCodeViewByteLimit);

} // namespace qm
