#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace qm {

// One entry of a folder, as the tools' walks see it.
struct DirectoryEntry {
    enum class Kind {
        file,       // a regular file, or a symbolic link to one
        folder,     // a real folder (walks descend into these only)
        folderLink, // a symbolic link to a folder (listed as a folder, never descended)
        other,      // a FIFO, device or socket
        unknown,    // the kind cannot be determined (for example a dangling link)
    };
    QByteArray name; // native bytes
    Kind kind = Kind::unknown;

    bool looksLikeFolder() const { return kind == Kind::folder || kind == Kind::folderLink; }
    QString displayName() const;
};

// The entries of a folder without hidden ones (names starting with "."), sorted by name as
// plain Unicode text: NFC-normalised, then by code point, so the order is case-sensitive and
// the same on every run. An unreadable folder, a file or a missing path gives no entries.
std::vector<DirectoryEntry> sortedVisibleEntries(const QByteArray& nativeFolderPath);

// The key that orders names as sortedVisibleEntries() does.
QByteArray nameSortKey(const QByteArray& nativeName);

} // namespace qm
