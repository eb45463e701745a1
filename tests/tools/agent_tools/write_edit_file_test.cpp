/*
 * Runs write_file and edit_file on real files in a temporary folder and checks three things after
 * a call: the result text, the bytes on disk and the backup copies. Most tests go through the
 * fixture, which hands the tools a backup service; the two about approval previews call the tools
 * directly with a recorded file state and no backup service. A refusal comes back either as an
 * error result or as a thrown ToolError, and the tests tell the two apart. Rows of a table share
 * one folder, so a loop restores its starting files itself.
 */
#include "tool_test_support.h"

#include "tools/edit_file_tool.h"
#include "tools/file_change.h"
#include "tools/file_backup_service.h"
#include "tools/write_file_tool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

// GoogleTest builds a new fixture object for each test, so the folder and backup service are
// shared between the calls of one test but not between tests.
class FileChangeTest : public ::testing::Test {
protected:
    ToolResult write(const Json& args) { return call(WriteFileTool::definition(), args); }
    ToolResult edit(const Json& args) { return call(EditFileTool::definition(), args); }

    ToolResult call(const AnyToolDefinition& tool, const Json& args)
    {
        // The first field is a placeholder, as callTool fills in the project root. The last is
        // left empty: these calls carry no record of a preview, so there is no shown state to
        // compare the file with.
        return qmtest::callTool(tool, args, m_dir.path(), ToolContext{{}, nullptr, m_backups, {}});
    }

    // The copies in this test's backup folder.
    QStringList backupCopies() const { return QDir(m_backups->folder()).entryList(QDir::Files); }

    qmtest::TempDir m_dir;
    // One service for the whole test, so a second change to a file meets the same service that
    // handled the first; the once-per-file tests depend on this.
    std::shared_ptr<FileBackupServiceImpl> m_backups = std::make_shared<FileBackupServiceImpl>();
};

TEST_F(FileChangeTest, WriteCreatesFoldersAndCountsUtf8Bytes)
{
    // The accented letter takes two bytes in UTF-8, so the five characters count as 1 + 2 + 3 = 6
    // bytes. Neither new nor new/deep exists yet, and the write has to make both.
    const ToolResult result = write({{"path", "new/deep/h.txt"}, {"content", "h\xC3\xA9llo"}});
    EXPECT_FALSE(result.isError);
    EXPECT_EQ(result.content, "Wrote 6 bytes to new/deep/h.txt.");
    EXPECT_EQ(qmtest::TempDir::read(m_dir.filePath("new/deep/h.txt")), "h\xC3\xA9llo");
    EXPECT_TRUE(backupCopies().isEmpty()); // nothing existed to back up
}

// A write that cannot succeed leaves no folder behind: a path that names a folder is refused
// before anything is made, and folders made for a write that then fails are taken back.
TEST_F(FileChangeTest, WritesThatCannotSucceedMakeNoFolders)
{
    // Serves two purposes: it is the file standing where the last row needs a folder, and it is
    // the single entry the project folder may hold after each row.
    m_dir.write("plain.txt", "x");
    // 300 bytes exceed the 255 that common Linux file systems allow for one name, so the failure
    // comes from the system after the path itself has passed the folder check.
    const std::string longName(300, 'n');
    const QString folderRefusal =
        "Cannot write to %1: the path ends in a folder, not a file name. Nothing was written.";
    struct Case {
        std::string path;
        QString result; // empty: the call throws
    };
    const std::vector<Case> cases = {
        {"newdir/", folderRefusal.arg("newdir/")},
        {"newdir/.", folderRefusal.arg("newdir/.")},
        {"new/deep/..", folderRefusal.arg("new/deep/..")},
        {"new/deep/" + longName, {}}, // the name is too long for the file system
        {"plain.txt/sub/a.txt", {}},  // a file on the way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QString result;
        // Two ways to fail are told apart through result: a refusal returns an error with its
        // text, while a system failure throws and leaves result empty, which equals the empty
        // expectation of the last two rows.
        try {
            const ToolResult written = write({{"path", c.path}, {"content", "x"}});
            EXPECT_TRUE(written.isError);
            result = written.content;
        } catch (const ToolError&) {
        }
        EXPECT_EQ(result, c.result);
        // Checked after each row, with hidden entries included, so a leftover new folder or a
        // temporary file is blamed on the row that made it.
        EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"plain.txt"});
    }
    EXPECT_TRUE(backupCopies().isEmpty());
}

// The copy must hold the state before the first change. Writing second and then third leaves one
// copy with first; a copy made again on the second write would hold second or add another file.
TEST_F(FileChangeTest, WriteBacksUpOncePerFile)
{
    m_dir.write("a.txt", "first");
    EXPECT_EQ(write({{"path", "a.txt"}, {"content", "second"}}).content, "Wrote 6 bytes to a.txt.");
    EXPECT_EQ(write({{"path", "a.txt"}, {"content", "third"}}).content, "Wrote 5 bytes to a.txt.");
    const QStringList copies = backupCopies();
    // Stops here on a wrong count, because the next lines read copies[0].
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(copies[0].endsWith(".txt"));
    EXPECT_EQ(qmtest::TempDir::read(m_backups->folder() + "/" + copies[0]), "first");
    EXPECT_EQ(qmtest::TempDir::read(m_dir.filePath("a.txt")), "third");
}

// A write that replaced the path it was given would turn link.sh into a regular file and leave
// script.sh with its old text. The target must get the new bytes, and its permissions must survive
// as well.
TEST_F(FileChangeTest, WriteKeepsModeAndWritesThroughLinks)
{
    const QString target = m_dir.write("script.sh", "old");
    ::chmod(QFile::encodeName(target).constData(), 0750);
    ASSERT_TRUE(QFile::link(target, m_dir.filePath("link.sh")));
    write({{"path", "link.sh"}, {"content", "new"}});
    EXPECT_EQ(qmtest::TempDir::read(target), "new");
    EXPECT_TRUE(QFileInfo(m_dir.filePath("link.sh")).isSymLink());
    struct stat st {};
    ::stat(QFile::encodeName(target).constData(), &st);
    // The mask drops the file type and special bits, leaving the permissions set above with chmod.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A target that exists and is not a regular file stays what it is: nothing is written over it.
TEST_F(FileChangeTest, TargetsThatAreNotRegularFilesAreRefused)
{
    m_dir.write("dir/inside.txt", "x");
    // Opening a FIFO can block until another process opens its other end, so the tools must
    // recognise one before opening it in the ordinary way; otherwise this test could hang instead
    // of failing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(m_dir.filePath("pipe")).constData(), 0600), 0);
    // The link text is relative and resolves beside the link, so it leads to the FIFO in the same
    // folder. This row shows that the type check looks at what a link leads to.
    ASSERT_EQ(::symlink("pipe", QFile::encodeName(m_dir.filePath("link-to-pipe")).constData()), 0);
    const qmtest::BoundSocket socket(m_dir.filePath("sock"));
    // Binding fails when the path does not fit in the socket address, which depends on where the
    // temporary folder lies; without this check the sock row would test a missing file.
    ASSERT_TRUE(socket.isBound());
    std::vector<const char*> targets = {"dir", "pipe", "link-to-pipe", "sock"};
    // A device node of our own (the null device's numbers), where we may make one.
    if (::mknod(QFile::encodeName(m_dir.filePath("null-device")).constData(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        targets.push_back("null-device");
    else
        std::cerr << "note: no device node case (mknod: " << std::strerror(errno) << ")\n";
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        struct stat before {};
        // lstat describes the link itself rather than its target, so for link-to-pipe the
        // comparison below notices a link that was replaced.
        ASSERT_EQ(::lstat(QFile::encodeName(m_dir.filePath(target)).constData(), &before), 0);
        const ToolResult written = write({{"path", target}, {"content", "x"}});
        EXPECT_TRUE(written.isError);
        EXPECT_EQ(written.content, QString("Cannot write to %1: it is not a regular file (a folder, FIFO, device or "
                                           "socket). Nothing was written.")
                                       .arg(target));
        // edit_file reads before it writes, so the same target is refused with the reading error
        // and not the writing one.
        const ToolResult edited = edit({{"path", target}, {"old_string", "a"}, {"new_string", "b"}});
        EXPECT_TRUE(edited.isError);
        EXPECT_EQ(edited.content, QString("Cannot read file: %1").arg(target));
        struct stat after {};
        ASSERT_EQ(::lstat(QFile::encodeName(m_dir.filePath(target)).constData(), &after), 0);
        // A new file moved over the name would normally have another inode, and the mode includes
        // the file type, so together these show that the FIFO, socket, folder or link is still the
        // one from before.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_TRUE(backupCopies().isEmpty());
}

// A file too large to hold and edit in memory is refused before it is read.
TEST_F(FileChangeTest, EditRefusesFilesTooLargeToEdit)
{
    struct Case {
        qint64 size;
        bool edited;
    };
    // The limit is inclusive: 8388608 bytes are edited and 8388609 are refused. The refusal text
    // below spells the number out, so a changed constant needs a changed text here.
    for (const Case& c : {Case{EditFileTool::kMaxEditableFileBytes, true}, Case{EditFileTool::kMaxEditableFileBytes + 1, false}}) {
        SCOPED_TRACE(c.size);
        // Writing anew resets the file to six bytes before it is grown, so the second row does not
        // start from the result of the first edit.
        const QString path = m_dir.write("big.txt", "needle");
        ASSERT_TRUE(QFile::resize(path, c.size)); // the rest reads as NUL characters
        const ToolResult result = edit({{"path", "big.txt"}, {"old_string", "needle"}, {"new_string", "pin"}});
        EXPECT_EQ(result.isError, !c.edited);
        if (c.edited) {
            EXPECT_EQ(result.content, "Edited big.txt.");
        } else {
            EXPECT_EQ(result.content, QString("File too large to edit: big.txt (%1 bytes; edit_file handles files up "
                                              "to 8388608 bytes). Nothing was written.")
                                          .arg(c.size));
            // Size and first bytes are enough to show the file was left alone: an applied edit
            // would start with pin and be three bytes shorter.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.read(6), "needle");
            EXPECT_EQ(file.size(), c.size);
        }
    }
}

// A change runs only on the file the user saw in the approval preview; a file changed, made or
// removed since then is left as it is.
TEST_F(FileChangeTest, ChangesApplyOnlyToTheFileThePreviewShowed)
{
    // Taken while a.txt does not exist and used for the rows where it does, so the location must
    // come out the same in both states. With the location constant, these rows vary only existence
    // and content.
    const QByteArray location = fileLocation(m_dir.filePath("a.txt"));
    // Builds the state a preview would have recorded for a file with these bytes; the content is
    // kept as a SHA-256 digest, not as the bytes.
    const auto shownWith = [&](const QByteArray& bytes) {
        return ShownFile{true, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256), location};
    };
    const ShownFile shownMissing{false, {}, location};
    const QString changedSince = "The file a.txt changed on disk after the change was shown for approval, so nothing "
                                 "was written. Read the file again and make the change anew.";
    struct Case {
        const char* name;
        bool isEdit;
        std::optional<QByteArray> onDisk; // none: no file
        ShownFile shown;
        std::optional<QByteArray> afterwards; // none: no file
        QString result;
    };
    // The on-disk texts of the edit rows each contain one a, so the edit itself would succeed. In
    // the changed row new a would become new b, and only the comparison with the recorded old a
    // stops it.
    const std::vector<Case> cases = {
        {"write, unchanged", false, "old a", shownWith("old a"), "new", "Wrote 3 bytes to a.txt."},
        {"write, changed", false, "other a", shownWith("old a"), "other a", changedSince},
        {"write, made since", false, "sudden a", shownMissing, "sudden a", changedSince},
        {"write, removed since", false, std::nullopt, shownWith("old a"), std::nullopt, changedSince},
        {"write, still missing", false, std::nullopt, shownMissing, "new", "Wrote 3 bytes to a.txt."},
        {"edit, unchanged", true, "old a", shownWith("old a"), "old b", "Edited a.txt."},
        {"edit, changed", true, "new a", shownWith("old a"), "new a", changedSince},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, so that a row without onDisk really starts with no
        // file.
        QFile::remove(m_dir.filePath("a.txt"));
        if (c.onDisk)
            m_dir.write("a.txt", *c.onDisk);
        const Json args = c.isEdit ? Json{{"path", "a.txt"}, {"old_string", "a"}, {"new_string", "b"}}
                                   : Json{{"path", "a.txt"}, {"content", "new"}};
        const ToolResult result = qmtest::callTool(c.isEdit ? EditFileTool::definition() : WriteFileTool::definition(),
                                                   args, m_dir.path(), ToolContext{{}, nullptr, nullptr, c.shown});
        EXPECT_EQ(result.content, c.result);
        // In this table the changed-since text is the one error, so the expected flag follows from
        // the expected text.
        EXPECT_EQ(result.isError, c.result == changedSince);
        EXPECT_EQ(QFileInfo::exists(m_dir.filePath("a.txt")), c.afterwards.has_value());
        if (c.afterwards) {
            EXPECT_EQ(qmtest::TempDir::read(m_dir.filePath("a.txt")), *c.afterwards);
        }
    }
}

// A link swapped in between the preview and the write would send the approved change to a file
// the user never saw: the change is refused and the link's target left alone.
TEST_F(FileChangeTest, ApprovedChangesNeverFollowALinkMadeSinceThePreview)
{
    qmtest::TempDir outside;
    // Clears the name first, whether it holds a file or a folder, because symlink fails when the
    // name is taken. The assertion leaves just this lambda, not the test that called it.
    const auto link = [&](const QString& target, const QString& at) {
        QFile::remove(m_dir.filePath(at));
        QDir(m_dir.filePath(at)).removeRecursively();
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(m_dir.filePath(at)).constData()), 0);
    };
    struct Case {
        const char* name;
        bool isEdit;
        const char* path;
        std::function<void()> swap; // between the preview and the write
        bool refused;
    };
    // These swaps get past a check of existence and content alone. A dangling link still looks
    // like a missing file, a link to the same bytes has the same digest, and sub/new.txt is
    // missing both before and after sub is swapped. The refusal must therefore come from where the
    // path leads, the location part of ShownFile.
    const std::vector<Case> cases = {
        {"no swap", false, "a.txt", [] {}, false},
        {"new file made a dangling link", false, "new.txt", [&] { link(outside.filePath("victim"), "new.txt"); }, true},
        {"file swapped for a link to the same bytes", false, "a.txt",
         [&] { link(outside.write("victim", "same\n"), "a.txt"); }, true},
        {"edited file swapped for a link to the same bytes", true, "a.txt",
         [&] { link(outside.write("victim", "same\n"), "a.txt"); }, true},
        {"folder on the way swapped for a link", false, "sub/new.txt", [&] { link(outside.path(), "sub"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders are removed and made again for each row, since a link or victim left by one
        // row would change what the next preview sees.
        QDir(m_dir.path()).removeRecursively();
        QDir(outside.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
        QDir().mkpath(outside.path());
        m_dir.write("a.txt", "same\n");
        // Makes sub a real folder at preview time, so that the last row swaps an existing folder
        // for a link.
        m_dir.write("sub/other.txt", "x");
        // Must be recorded before the swap below; taken afterwards, it would describe the link and
        // the change would be allowed.
        const std::optional<ShownFile> shown = currentFileState(m_dir.filePath(c.path)); // what the preview saw
        ASSERT_TRUE(shown);
        c.swap();
        const Json args = c.isEdit ? Json{{"path", c.path}, {"old_string", "same"}, {"new_string", "changed"}}
                                   : Json{{"path", c.path}, {"content", "changed\n"}};
        const ToolResult result = qmtest::callTool(c.isEdit ? EditFileTool::definition() : WriteFileTool::definition(),
                                                   args, m_dir.path(), ToolContext{{}, nullptr, nullptr, shown});
        EXPECT_EQ(result.isError, c.refused) << qmtest::str(result.content);
        if (c.refused) {
            EXPECT_TRUE(result.content.contains("changed on disk after the change was shown")) << qmtest::str(result.content);
            // Where the write would have landed had it followed the swapped sub folder.
            EXPECT_FALSE(QFileInfo::exists(outside.filePath("new.txt")));
            // The dangling-link row has no victim unless the write made one, and that would hold
            // changed, so the comparison catches this case too.
            if (QFileInfo::exists(outside.filePath("victim")))
                EXPECT_EQ(qmtest::TempDir::read(outside.filePath("victim")), "same\n");
        } else {
            EXPECT_EQ(qmtest::TempDir::read(m_dir.filePath(c.path)), "changed\n");
        }
    }
}

// A write that fails part-way (a full disk; here a file size limit, which fails the same way at
// any byte) leaves the old file whole, leaves no temporary file, and says why.
TEST_F(FileChangeTest, FailedWritesKeepTheFileAndSayWhy)
{
    struct Case {
        const char* name;
        bool isEdit;
        QByteArray content; // what the change would write
    };
    // The contents all exceed the 16-byte limit set below: 100 bytes, 1 MiB, and 34 bytes for the
    // edit. The 9-byte original fits under it.
    const std::vector<Case> cases = {
        {"short write", false, QByteArray(100, 'y')},
        {"long write", false, QByteArray(1 << 20, 'y')},
        {"edit", true, "precious and then some more words\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_dir.write("a.txt", "precious\n");
        // The edit replaces the word but not the newline after it, so the newline is trimmed from
        // the replacement; the edited file would then equal content exactly.
        const Json args = c.isEdit ? Json{{"path", "a.txt"}, {"old_string", "precious"}, {"new_string", c.content.trimmed().toStdString()}}
                                   : Json{{"path", "a.txt"}, {"content", c.content.toStdString()}};
        rlimit saved {};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Lowers just the soft limit. The hard one is kept because an unprivileged process cannot
        // raise it again, and the old limit has to be restored.
        const rlimit limit{16, saved.rlim_max};
        // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // the write fail with EFBIG, so this must come before the limit is set, and the handler
        // returns after the limit is lifted.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        try {
            // The result is dropped because a throw is expected; if the call returns, error stays
            // empty and the comparison below fails. The checks wait until the limit is lifted, as
            // it covers files written by the whole process.
            c.isEdit ? edit(args) : write(args);
        } catch (const ToolError& e) {
            error = e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(error, "Could not write a.txt: " + std::string(std::strerror(EFBIG)));
        EXPECT_EQ(qmtest::TempDir::read(m_dir.filePath("a.txt")), "precious\n");
        // Hidden entries are listed too, so a temporary file with a leading dot would show up.
        EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
    }
}

// Covers how edit_file finds old_string and what it preserves: an exact match first, then whole
// lines compared without their indentation, with line endings and a byte-order mark kept.
TEST_F(FileChangeTest, EditResultsAsTable)
{
    struct Case {
        const char* name;
        QByteArray before;
        // A braced list of pairs that each start with a string becomes a JSON object, not an array
        // of arrays.
        Json args; // path is added
        bool isError;
        QString message;
        QByteArray after;
    };
    // In the indentation row the snippet has eight spaces and the file four; the whole line is
    // replaced, so the two spaces of new_string decide the result. In a CRLF file, line feeds in
    // the arguments count as CRLF: replacing two and three by 2, 3 and 3.5 gives CRLF after each.
    // A carriage return ending new_string joins the line feed already in the file, giving one
    // ending and not a doubled return. With mixed endings nothing is converted.
    const std::vector<Case> cases = {
        {"one exact occurrence", "a = 1\nb = 2\n", {{"old_string", "b = 2"}, {"new_string", "b = 3"}}, false,
         "Edited f.txt.", "a = 1\nb = 3\n"},
        {"three occurrences, not unique", "x x x", {{"old_string", "x"}, {"new_string", "y"}}, true,
         "old_string is not unique (3 matches). Add more surrounding context to make it unique, or set replace_all: "
         "true to change all of them.",
         "x x x"},
        {"three occurrences, replace all", "x x x", {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", true}},
         false, "Edited f.txt.", "y y y"},
        {"indentation-insensitive block", "if a:\n    go()\n", {{"old_string", "        go()"}, {"new_string", "  stop()"}},
         false, "Edited f.txt.", "if a:\n  stop()\n"},
        {"block matched twice", "x\ny\nx\ny", {{"old_string", " x\n y"}, {"new_string", "z"}}, true,
         "old_string matched 2 places (ignoring indentation). Add more surrounding context to make it unique, or set "
         "replace_all: true.",
         "x\ny\nx\ny"},
        {"not found", "abc", {{"old_string", "zzz"}, {"new_string", "y"}}, true,
         "old_string not found in the file. Read the file again and copy the exact text to replace (including "
         "whitespace/indentation).",
         "abc"},
        {"empty old_string", "", {{"old_string", ""}, {"new_string", "y"}}, true,
         "old_string must not be empty. To create a new file use write_file; to append, include surrounding context "
         "in old_string.",
         ""},
        {"CRLF kept with an LF snippet", "one\r\ntwo\r\nthree\r\n",
         {{"old_string", "two\nthree"}, {"new_string", "2\n3\n3.5"}}, false, "Edited f.txt.", "one\r\n2\r\n3\r\n3.5\r\n"},
        {"CRLF kept with a CRLF snippet", "one\r\ntwo\r\n", {{"old_string", "one\r\n"}, {"new_string", "1\r\n1.5\n"}},
         false, "Edited f.txt.", "1\r\n1.5\r\ntwo\r\n"},
        {"CRLF lines copied with their carriage returns", "one\r\ntwo\r\nthree\r\n",
         {{"old_string", "one\r\ntwo\r"}, {"new_string", "1\r\n2\r"}}, false, "Edited f.txt.", "1\r\n2\r\nthree\r\n"},
        {"CRLF: a carriage return ending new_string is not doubled", "one\r\ntwo\r\n",
         {{"old_string", "two"}, {"new_string", "2\r"}}, false, "Edited f.txt.", "one\r\n2\r\n"},
        {"mixed endings edited as they are", "a\r\nb\nc\n", {{"old_string", "b\nc"}, {"new_string", "B\nC"}}, false,
         "Edited f.txt.", "a\r\nB\nC\n"},
        {"byte-order mark kept", "\xEF\xBB\xBFkey = 1\n", {{"old_string", "key = 1"}, {"new_string", "key = 2"}},
         false, "Edited f.txt.", "\xEF\xBB\xBFkey = 2\n"},
        {"byte-order mark and CRLF kept", "\xEF\xBB\xBF" "a\r\nb\r\n", {{"old_string", "a\nb"}, {"new_string", "c"}},
         false, "Edited f.txt.", "\xEF\xBB\xBF" "c\r\n"},
        {"only the first mark is a mark", "\xEF\xBB\xBF\xEF\xBB\xBFx\n", {{"old_string", "x"}, {"new_string", "y"}},
         false, "Edited f.txt.", "\xEF\xBB\xBF\xEF\xBB\xBFy\n"},
        {"not UTF-8", "caf\xE9\n", {{"old_string", "caf"}, {"new_string", "x"}}, true, "Cannot read file: f.txt",
         "caf\xE9\n"},
    };
    for (const Case& c : cases) {
        m_dir.write("f.txt", c.before);
        Json args = {{"path", "f.txt"}};
        // Merges the row's arguments into the object that already holds the path.
        args.update(c.args);
        const ToolResult result = edit(args);
        EXPECT_EQ(result.isError, c.isError) << c.name;
        EXPECT_EQ(result.content, c.message) << c.name;
        // Checked for refusals as well, where after repeats before: an edit that reports an error
        // must not have touched a byte.
        EXPECT_EQ(qmtest::TempDir::read(m_dir.filePath("f.txt")), c.after) << c.name;
    }
}

// A backup may be made only once the edit is known to apply. The table fails at reading the file;
// the last edit reads f.txt well and fails at finding zzz, which is later and closer to the write.
TEST_F(FileChangeTest, EditFailuresLeaveNoBackup)
{
    m_dir.write("dir/x", "x");
    ASSERT_EQ(::mkfifo(QFile::encodeName(m_dir.filePath("pipe")).constData(), 0600), 0);
    struct Case {
        const char* path;
        QString message;
    };
    const std::vector<Case> cases = {
        {"missing.txt", "File not found: missing.txt. Use write_file to create it."},
        {"dir", "Cannot read file: dir"},
        {"pipe", "Cannot read file: pipe"},
    };
    // The FIFO row also needs the refusal to come before a blocking open, or the loop would never
    // finish.
    for (const Case& c : cases) {
        const ToolResult result = edit({{"path", c.path}, {"old_string", "a"}, {"new_string", "b"}});
        EXPECT_TRUE(result.isError) << c.path;
        EXPECT_EQ(result.content, c.message) << c.path;
    }
    m_dir.write("f.txt", "abc");
    edit({{"path", "f.txt"}, {"old_string", "zzz"}, {"new_string", "b"}});
    EXPECT_TRUE(backupCopies().isEmpty());
}

TEST_F(FileChangeTest, EditBacksUpTheOriginalOnce)
{
    m_dir.write("Makefile", "all:\n\ttrue\n");
    edit({{"path", "Makefile"}, {"old_string", "true"}, {"new_string", "false"}});
    // Looks for the word the first edit put in, so it succeeds only on the edited file. The backup
    // must still hold the text from before both edits.
    edit({{"path", "Makefile"}, {"old_string", "false"}, {"new_string", "echo"}});
    const QStringList copies = backupCopies();
    ASSERT_EQ(copies.size(), 1);
    EXPECT_FALSE(copies[0].contains('.')); // no extension to keep
    EXPECT_EQ(qmtest::TempDir::read(m_backups->folder() + "/" + copies[0]), "all:\n\ttrue\n");
    EXPECT_EQ(qmtest::TempDir::read(m_dir.filePath("Makefile")), "all:\n\techo\n");
}

} // namespace
} // namespace qm
