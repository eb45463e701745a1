/*
 * Exercises FileBackupServiceImpl against real files: what a copy holds and is called, where it is
 * put, and when its folders come and go. The copies lie in a folder per service object, inside a
 * folder per process that all cases in this executable share. Cases that look at the process
 * folder therefore depend on earlier services having been destroyed, and those that plant
 * something under its name clear it before and after. Source files live in a separate TempDir, so
 * counting the entries of service.folder() counts copies alone.
 */
#include "support/temp_dir.h"

#include "tools/file_backup_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <sys/stat.h>
#include <vector>

namespace qm {
namespace {

// Reads the mode with lstat(), so a link reports its own mode and not its target's. A path that
// cannot be read leaves the zeroed struct as it is and gives 0, which fails a comparison with
// 0700.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: a
    // folder's 040700 becomes 0700.
    return st.st_mode & 07777;
}

TEST(FileBackupServiceTest, CopyOncePerPathNamedByUuidAndLastExtension)
{
    qmtest::TempDir dir;
    const QString page = dir.write("index.html", "<p>one</p>");
    const QString archive = dir.write("archive.tar.gz", "gz");
    const QString makefile = dir.write("Makefile", "all:");
    FileBackupServiceImpl service;

    // The name is 32 upper-case hex digits in groups of 8-4-4-4-12, then the extension, so nothing
    // of the original's base name is left in it.
    const QString copy = service.backup(page);
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.html$")
                    .match(QFileInfo(copy).fileName())
                    .hasMatch())
        << copy.toStdString();
    EXPECT_EQ(qmtest::TempDir::read(copy), "<p>one</p>");

    dir.write("index.html", "<p>two</p>");
    EXPECT_EQ(service.backup(page), copy); // the first copy stays the only one
    EXPECT_EQ(qmtest::TempDir::read(copy), "<p>one</p>");

    // Only the last extension counts: archive.tar.gz gives a name ending in .gz, and Makefile one
    // with no dot.
    EXPECT_TRUE(service.backup(archive).endsWith(".gz"));
    EXPECT_FALSE(QFileInfo(service.backup(makefile)).fileName().contains('.'));
    // Four backup() calls on three paths leave three files, as the repeated page added none.
    EXPECT_EQ(QDir(service.folder()).entryList(QDir::Files).size(), 3);
}

TEST(FileBackupServiceTest, FoldersArePrivateAndPerInstance)
{
    const QString processFolder = FileBackupServiceImpl::processFolder();
    EXPECT_EQ(QFileInfo(processFolder).fileName(),
              QStringLiteral("Quillmoor-%1").arg(QCoreApplication::applicationPid()));
    // No service exists yet, so processFolder() itself must have made the folder with this mode.
    EXPECT_EQ(modeOf(processFolder), 0700u);

    qmtest::TempDir dir;
    const QString file = dir.write("a.txt", "a");
    QString firstFolder;
    // Held by pointer so the test can end this session at a chosen point, after the inner scope
    // has ended the first one.
    auto second = std::make_unique<FileBackupServiceImpl>();
    {
        FileBackupServiceImpl first;
        EXPECT_FALSE(QFileInfo::exists(first.folder())) << "no folder before the first copy";
        first.backup(file);
        second->backup(file);
        firstFolder = first.folder();
        EXPECT_EQ(modeOf(firstFolder), 0700u);
        EXPECT_NE(firstFolder, second->folder());
    }
    // Ending one session removes its copies only.
    EXPECT_FALSE(QFileInfo::exists(firstFolder));
    EXPECT_EQ(QDir(second->folder()).entryList(QDir::Files).size(), 1);
    EXPECT_TRUE(QFileInfo::exists(processFolder));
    // Taken before reset(), since the path is needed once the object is gone.
    const QString secondFolder = second->folder();
    second.reset();
    EXPECT_FALSE(QFileInfo::exists(secondFolder));
    EXPECT_FALSE(QFileInfo::exists(processFolder)) << "the last session leaves no empty process folder";

    // A later session makes it again.
    FileBackupServiceImpl later;
    EXPECT_FALSE(later.backup(file).isEmpty());
    EXPECT_EQ(QFileInfo(later.folder()).absolutePath(), processFolder);
}

// Something already stands under the process folder's usual name in each case. The service must
// leave it alone and use a private folder whose name adds "-" and a suffix.
TEST(FileBackupServiceTest, ProcessFolderThatIsNotOursIsNeverUsed)
{
    const QString usual = FileBackupServiceImpl::processFolder();
    qmtest::TempDir elsewhere;
    const QString file = elsewhere.write("a.txt", "a");
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"a link planted under the name",
         [&] { ASSERT_TRUE(QFile::link(elsewhere.path(), usual)); }},
        {"a folder others can enter",
         [&] {
             // chmod() sets the mode because the umask cuts down what mkdir() grants; with 022 the
             // folder would not be writable for others.
             ASSERT_TRUE(QDir().mkdir(usual));
             ::chmod(QFile::encodeName(usual).constData(), 0777);
         }},
    };
    for (const Case& c : cases) {
        // Clears the usual name first: processFolder() can make the folder, and neither the link
        // nor mkdir() succeeds where an entry already stands.
        QDir(FileBackupServiceImpl::processFolder()).removeRecursively();
        c.plant();
        FileBackupServiceImpl service;
        const QString copy = service.backup(file);
        const QString parent = QFileInfo(service.folder()).absolutePath();
        EXPECT_TRUE(QFileInfo(parent).fileName().startsWith(QFileInfo(usual).fileName() + "-")) << c.name;
        EXPECT_EQ(modeOf(parent), 0700u) << c.name;
        // In the link case a copy written through the link would show up here, beside a.txt.
        EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::Files), QStringList{"a.txt"}) << c.name;
        // The link has to go first, because removeRecursively() on it would empty the folder it
        // points to. For the real folder remove() fails and the next call deletes it.
        QFile::remove(usual);
        QDir(usual).removeRecursively();
        QDir(parent).removeRecursively();
    }
}

TEST(FileBackupServiceTest, SparseFileCopyKeepsItsHoles)
{
    // A 2 GB file that holds two short runs of data: its copy must not fill the temporary folder.
    qmtest::TempDir dir;
    const QString path = dir.filePath("disk.img");
    constexpr qint64 kSize = qint64(2) << 30;
    constexpr qint64 kMiddle = qint64(1) << 30;
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("head");
        // Seeking past the end and writing there leaves a hole, as does the later resize(), on
        // file systems that support sparse files.
        file.seek(kMiddle);
        file.write("middle");
        ASSERT_TRUE(file.resize(kSize));
    }
    FileBackupServiceImpl service;
    const QString copy = service.backup(path);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    // st_blocks counts units of 512 bytes, so this is the space really taken. Under 64 MB passes,
    // while a copy with its holes filled in would take 2 GB.
    EXPECT_LT(qint64(st.st_blocks) * 512, qint64(64) << 20);
    QFile copied(copy);
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.read(4), "head");
    // Bytes 4 to 7 lie in the first hole, which must read as zeros.
    EXPECT_EQ(copied.read(4), QByteArray(4, '\0'));
    copied.seek(kMiddle);
    EXPECT_EQ(copied.read(6), "middle");
    copied.seek(kSize - 4);
    // Asks for 8 bytes with 4 left, so getting exactly 4 also shows that the copy ends at kSize.
    EXPECT_EQ(copied.read(8), QByteArray(4, '\0'));
}

TEST(FileBackupServiceTest, FailuresThrowAndAreNotRemembered)
{
    qmtest::TempDir dir;
    FileBackupServiceImpl service;
    const QString missing = dir.filePath("later.txt");
    // The same path is tried again once the file exists; a remembered failure would make that
    // second call throw too.
    EXPECT_THROW(service.backup(missing), std::runtime_error);
    dir.write("later.txt", "now here");
    EXPECT_EQ(qmtest::TempDir::read(service.backup(missing)), "now here");

    // Regular files only: a folder or a FIFO is never copied (and a FIFO never blocks).
    dir.write("folder/x", "x");
    EXPECT_THROW(service.backup(dir.filePath("folder")), std::runtime_error);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // service that did so would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);
    EXPECT_THROW(service.backup(dir.filePath("pipe")), std::runtime_error);
    // The one file is the copy of later.txt; the refused folder and FIFO left no partial copies.
    EXPECT_EQ(QDir(service.folder()).entryList(QDir::Files).size(), 1);
}

TEST(FileBackupServiceTest, ConcurrentBackupsOfOnePathMakeOneCopy)
{
    qmtest::TempDir dir;
    const QString file = dir.write("shared.txt", QByteArray(1 << 20, 's'));
    FileBackupServiceImpl service;
    std::vector<std::future<QString>> calls;
    // The async policy gives every call its own thread. With the default policy calls could be
    // deferred and run one after another inside get(), without ever competing.
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return service.backup(file); }));
    const QString first = calls[0].get();
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].get(), first);
    EXPECT_EQ(QDir(service.folder()).entryList(QDir::Files).size(), 1);
}

TEST(FileBackupServiceTest, FolderRemovedMeanwhileIsMadeAgain)
{
    qmtest::TempDir dir;
    const QString file = dir.write("a.txt", "a");
    const QString second = dir.write("b.txt", "b");
    FileBackupServiceImpl service;
    service.backup(file);
    ASSERT_TRUE(QFileInfo(service.folder()).isDir());
    // The service is not told of this. The next backup uses a different path, since a.txt already
    // has a recorded copy and might not need the folder.
    QDir(service.folder()).removeRecursively();
    EXPECT_EQ(qmtest::TempDir::read(service.backup(second)), "b");
}

// A session that never changes a file leaves nothing in the temporary folder, even when the
// process ends without destroying it.
TEST(FileBackupServiceTest, NoFolderUntilTheFirstCopy)
{
    // Spelled out by hand, because calling processFolder() would make the very folder whose
    // absence is checked.
    const QString processFolder =
        QDir::tempPath() + QStringLiteral("/Quillmoor-%1").arg(QCoreApplication::applicationPid());
    ::rmdir(QFile::encodeName(processFolder).constData()); // left empty by an earlier case, if any
    // rmdir() removes only an empty folder, so one with content may remain; the checks below
    // compare with this state instead of demanding absence.
    const bool existedBefore = QFileInfo::exists(processFolder);
    auto unused = std::make_unique<FileBackupServiceImpl>();
    // The path is settled before the folder exists, so asking for it must not create anything.
    EXPECT_FALSE(unused->folder().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(unused->folder()));
    EXPECT_EQ(QFileInfo::exists(processFolder), existedBefore);
    unused.reset();
    EXPECT_EQ(QFileInfo::exists(processFolder), existedBefore);
}

} // namespace
} // namespace qm
