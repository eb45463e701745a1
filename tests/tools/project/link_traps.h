#pragma once

#include "support/temp_dir.h"

#include <QFile>

namespace qmtest {

// Fills `dir` with links a walk must not follow: "root" to "/", "real/loop" back to `dir`, and
// `alias` to the file "real/<file>" (written with `contents`). False when a link cannot be made.
inline bool makeLinkTraps(const TempDir& dir, const QString& file, const QByteArray& contents, const QString& alias)
{
    const QString target = dir.write("real/" + file, contents);
    return QFile::link("/", dir.filePath("root")) && QFile::link(dir.path(), dir.filePath("real/loop")) &&
           QFile::link(target, dir.filePath(alias));
}

} // namespace qmtest
