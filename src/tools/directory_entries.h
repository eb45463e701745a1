#pragma once

#include "tools/file_access.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace qm {

// How deep every recursive walk of a folder goes (the project tree, its watches, its search,
// list_directory, search_files): deeper folders are left out with a note. It bounds the stack,
// the open folders of a walk and the watches, whatever chain of folders a project holds.
constexpr int kMaxFolderDepth = 256;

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
    // The name as shown (see escapedName()).
    QString displayName() const;
};

// An open folder with its entries, hidden ones (names starting with ".") left out, sorted by
// name as plain Unicode text: NFC-normalised, then by code point, so the order is
// case-sensitive and the same on every run. Children open relative to it, and a child folder
// never through a symbolic link, so walks cannot loop or be redirected. Move-only.
class OpenFolder final {
public:
    OpenFolder() = default;
    ~OpenFolder();
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // Opens a folder by path (a link to a folder is followed here). An unreadable folder, a file
    // or a missing path gives an invalid folder with no entries.
    static OpenFolder open(const QByteArray& nativePath);
    // Opens a real child folder (never a link).
    OpenFolder openChild(const QByteArray& name) const;
    // Opens a regular child file.
    RegularFile openFile(const QByteArray& name) const;

    bool isValid() const { return m_fd >= 0; }
    const std::vector<DirectoryEntry>& entries() const { return m_entries; }

private:
    static OpenFolder fromFd(int fd);

    int m_fd = -1;
    std::vector<DirectoryEntry> m_entries;
};

// A name or relative path (native bytes) as the tools show it, in UTF-8: as it is when it is valid
// UTF-8 without control characters; otherwise in double quotes with C escapes (\n, \t, \r, \\,
// \" and \xHH for other control characters and for bytes that are not UTF-8), so it can never
// pass for more than one line of a result or for another name.
QByteArray escapedName(const QByteArray& nativeName);

// The key that orders names as OpenFolder does.
QByteArray nameSortKey(const QByteArray& nativeName);

} // namespace qm
