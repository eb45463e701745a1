#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace qmtest {

// A temporary folder removed at the end of the test, with small helpers to fill it. The removal
// works on raw name bytes, so names that are not UTF-8 go too.
class TempDir final {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    QString path() const { return m_dir.path(); }
    // Absolute path of a relative name inside the folder.
    QString filePath(const QString& relative) const;
    // Writes a file (creating parent folders) and returns its absolute path.
    QString write(const QString& relative, const QByteArray& bytes) const;
    // Reads a whole file; empty when it cannot be read.
    static QByteArray read(const QString& absolutePath);

private:
    QTemporaryDir m_dir;
};

} // namespace qmtest
