/*
 * Follows a tool call through its stages: the preview shown for approval, the file reading behind
 * it, the risk gate, the run itself, and the merging of streamed fragments into a message. The
 * file tests work on real temporary folders with plain files, FIFOs, folders and links, because
 * the kind of file decides much of the outcome. Preview and write are tied together by the
 * ShownFile that previewChange returns and that the ToolContext hands to the write tool.
 */
#include "agent/file_reading.h"
#include "agent/tool_dispatch.h"
#include "agent/turn_accumulator.h"
#include "platform/cancellation.h"
#include "support/temp_dir.h"
#include "tools/file_change.h"
#include "tools/write_file_tool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QThread>

#include <functional>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace qmtest {
namespace {

using namespace qm;

// The id is fixed so that the runTool tests can check that a result carries the call's id.
ToolCall call(const QString& name, const QByteArray& arguments)
{
    return {QStringLiteral("id1"), name, arguments};
}

// Two kinds of refusal are kept apart. An edit that can't be applied still gives a payload, with
// the same text on both sides; a call with no usable path, another tool's call or a path that
// isn't a regular file gives none.
TEST(DiffPreviewTest, Cases)
{
    TempDir project;
    project.write(QStringLiteral("a.txt"), "one two two\n");
    // The byte E9 opens a three-byte sequence in UTF-8, but a newline follows it, so it is
    // malformed and shows as a single U+FFFD.
    project.write(QStringLiteral("latin1.txt"), "caf\xe9\nold\n");
    const QString latin1Shown = QStringLiteral("caf\uFFFD\nold\n");
    // The row that uses this path gives no content, so the new side of its diff is empty.
    const QString absolute = project.filePath(QStringLiteral("a.txt"));
    // Mode 0600 lets the owner read and write, so the refusal comes from the kind of file and not
    // from its permissions.
    ASSERT_EQ(::mkfifo(QFile::encodeName(project.filePath(QStringLiteral("pipe"))).constData(), 0600), 0);
    const struct {
        const char* label;
        ToolCall call;
        std::optional<DiffPayload> expected;
    } rows[] = {
        {"write of a new file", call(QStringLiteral("write_file"), R"({"path":"n.txt","content":"new"})"),
         DiffPayload{QStringLiteral("n.txt"), {}, QStringLiteral("new")}},
        {"edit applied", call(QStringLiteral("edit_file"), R"({"path":"a.txt","old_string":"one","new_string":"1"})"),
         DiffPayload{QStringLiteral("a.txt"), QStringLiteral("one two two\n"), QStringLiteral("1 two two\n")}},
        {"ambiguous edit shows no change", call(QStringLiteral("edit_file"), R"({"path":"a.txt","old_string":"two","new_string":"2"})"),
         DiffPayload{QStringLiteral("a.txt"), QStringLiteral("one two two\n"), QStringLiteral("one two two\n")}},
        {"replace_all must be a boolean", call(QStringLiteral("edit_file"), R"({"path":"a.txt","old_string":"two","new_string":"2","replace_all":"yes"})"),
         DiffPayload{QStringLiteral("a.txt"), QStringLiteral("one two two\n"), QStringLiteral("one two two\n")}},
        {"replace_all", call(QStringLiteral("edit_file"), R"({"path":"a.txt","old_string":"two","new_string":"2","replace_all":true})"),
         DiffPayload{QStringLiteral("a.txt"), QStringLiteral("one two two\n"), QStringLiteral("one 2 2\n")}},
        {"absolute path kept as written", call(QStringLiteral("write_file"), (R"({"path":")" + absolute + R"("})").toUtf8()),
         DiffPayload{absolute, QStringLiteral("one two two\n"), QString()}},
        {"arguments that are not JSON", call(QStringLiteral("write_file"), "nope"), std::nullopt},
        {"no path", call(QStringLiteral("edit_file"), R"({"old_string":"a"})"), std::nullopt},
        {"other tools", call(QStringLiteral("run_command"), R"({"path":"a.txt"})"), std::nullopt},
        {"a FIFO is never opened", call(QStringLiteral("edit_file"), R"({"path":"pipe","old_string":"a"})"), std::nullopt},
        {"a folder", call(QStringLiteral("write_file"), R"({"path":".","content":"x"})"), std::nullopt},
        // A file that is not UTF-8 is shown with U+FFFD for its bad bytes, never as a new file.
        {"write over a file that is not UTF-8", call(QStringLiteral("write_file"), R"({"path":"latin1.txt","content":"new\n"})"),
         DiffPayload{QStringLiteral("latin1.txt"), latin1Shown, QStringLiteral("new\n")}},
        {"edit of a file that is not UTF-8 shows no change", call(QStringLiteral("edit_file"), R"({"path":"latin1.txt","old_string":"old","new_string":"new"})"),
         DiffPayload{QStringLiteral("latin1.txt"), latin1Shown, latin1Shown}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(diffPreview(row.call, project.path()), row.expected) << row.label;
}

// The approval carries the file its preview was read from, so the write can be refused when the
// file changes before it runs.
TEST(DiffPreviewTest, KeepsTheFileThePreviewWasMadeFrom)
{
    TempDir project;
    project.write(QStringLiteral("a.txt"), "one two two\n");
    project.write(QStringLiteral("bin.dat"), "\xff\xfe");
    // The hash is taken over the raw bytes, not over decoded text: decoding turns bad bytes into
    // U+FFFD, so different files could look the same.
    const auto sha256 = [](const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); };
    const struct {
        const char* label;
        QByteArray arguments;
        // Holds whether the file existed, the hash of its bytes and its location. A new file has
        // no hash but still has a location, so the write stays bound to that place.
        std::optional<ShownFile> shown;
    } rows[] = {
        {"existing file", R"({"path":"a.txt","content":"x"})",
         ShownFile{true, sha256("one two two\n"), fileLocation(project.filePath(QStringLiteral("a.txt")))}},
        {"new file", R"({"path":"n.txt","content":"x"})",
         ShownFile{false, {}, fileLocation(project.filePath(QStringLiteral("n.txt")))}},
        {"file that is not text", R"({"path":"bin.dat","content":"x"})",
         ShownFile{true, sha256("\xff\xfe"), fileLocation(project.filePath(QStringLiteral("bin.dat")))}},
    };
    for (const auto& row : rows) {
        const auto preview = previewChange(call(QStringLiteral("write_file"), row.arguments), project.path());
        ASSERT_TRUE(preview) << row.label;
        EXPECT_EQ(preview->shown, row.shown) << row.label;
    }
}

// A path with nothing to show (not a regular file, or a file too large for a diff) is still
// pinned to what the card was shown for: a link put there before the approved write runs is
// never followed out of the project.
TEST(DiffPreviewTest, ChangesWithoutADiffRefuseALinkPutInPlaceSince)
{
    TempDir project;
    TempDir outside;
    const QString victim = outside.write(QStringLiteral("victim"), "keep\n");
    const auto makeBigFile = [&](const QString& at) {
        QFile big(at);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // One byte over the limit, the smallest size that gets no diff.
        ASSERT_TRUE(big.resize(kMaxLoopFileBytes + 1)); // sparse: no diff is made of it
    };
    const auto makeFifo = [](const QString& at) { ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0600), 0); };
    const auto makeFolder = [](const QString& at) { ASSERT_TRUE(QDir().mkdir(at)); };

    const struct {
        const char* path;
        std::function<void(const QString&)> make;
        // Whether a link takes the path's place after the preview. The row that keeps big.log is
        // the control: its write must work, which shows that the other rows fail because of the
        // swap and not because there is no diff.
        bool swapped;
    } rows[] = {{"big.log", makeBigFile, false},
                {"big.log", makeBigFile, true},
                {"pipe", makeFifo, true},
                {"folder", makeFolder, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + (row.swapped ? " swapped" : " kept"));
        const QByteArray arguments = QByteArray(R"({"path":")") + row.path + R"(","content":"changed\n"})";
        const QString target = project.filePath(QString::fromLatin1(row.path));
        // The row before may have left a file, a link or a folder here. QFile::remove takes the
        // first two and rmdir an empty folder; the call that doesn't fit simply fails. Without
        // this, the second row would meet the big.log of the first.
        QFile::remove(target);
        QDir().rmdir(target);
        row.make(target);
        const auto preview = previewChange(call(QStringLiteral("write_file"), arguments), project.path());
        ASSERT_TRUE(preview);
        EXPECT_FALSE(preview->diff);
        if (row.swapped) {
            // The path must be free first, since symlink fails on a name that exists.
            QFile::remove(target);
            QDir().rmdir(target);
            ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(target).constData()), 0);
        }
        // The write gets the state recorded by the preview, as it would after an approval, and
        // must refuse when the path no longer matches it.
        const ToolResult result = WriteFileTool::invoke(
            arguments, ToolContext{project.path(), nullptr, nullptr, preview->shown}, CancellationToken());
        EXPECT_EQ(result.isError, row.swapped) << result.content.toStdString();
        // An error result alone wouldn't prove that nothing was written. Had the link been
        // followed, the victim would now hold "changed".
        QFile kept(victim);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), "keep\n");
    }
}

TEST(FileReadingTest, OnlyRegularFilesOfBoundedSizeAreRead)
{
    TempDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(readLoopFile(fifo).status, FileReadStatus::notRegular); // never blocks waiting for a writer
    // This device never runs out of data, so it has to be turned away by its kind, before any
    // reading.
    EXPECT_EQ(readLoopFile(QStringLiteral("/dev/zero")).status, FileReadStatus::notRegular);
    EXPECT_EQ(readLoopFile(dir.path()).status, FileReadStatus::notRegular);
    EXPECT_EQ(readLoopFile(dir.filePath(QStringLiteral("missing"))).status, FileReadStatus::missing);
    // 2048 bytes lie between the two limits used below, so the same file is refused at 1024 and
    // read whole at 4096.
    const QString big = dir.write(QStringLiteral("big"), QByteArray(2048, 'x'));
    EXPECT_EQ(readLoopFile(big, 1024).status, FileReadStatus::tooLarge);
    EXPECT_EQ(readLoopFile(big, 4096).text, QString(2048, u'x'));
    // Here the text ends right after a byte that calls for two more, which is also malformed
    // UTF-8.
    EXPECT_EQ(readLoopFile(dir.write(QStringLiteral("latin1"), "caf\xe9")).status, FileReadStatus::notUtf8);
}

TEST(FileReadingTest, ContentForModelCutsByUserPerceivedCharacters)
{
    // Three emoji of two UTF-16 units each and two joiners of one make 8 units that a reader sees
    // as one character.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one cluster
    QString text;
    for (int i = 0; i < 8001; ++i)
        text += family;
    const QString cut = contentForModel(text);
    EXPECT_TRUE(cut.endsWith(QStringLiteral("\n…(truncated)")));
    // Of 8001 clusters 8000 stay, which is 64000 units, plus the marker. A limit counted in units
    // would have cut after 1000 families.
    EXPECT_EQ(cut.size(), 8000 * family.size() + QStringLiteral("\n…(truncated)").size());
    // Exactly 8000 clusters are within the limit and come back unchanged, without the marker.
    EXPECT_EQ(contentForModel(text.left(8000 * family.size())), text.left(8000 * family.size()));
}

TEST(RunToolTest, ResultTexts)
{
    const ToolContext context{QStringLiteral("/"), nullptr, nullptr, std::nullopt};
    CancellationToken cancel;
    // A null definition stands for a name that wasn't found. The answer is an error result that
    // names the tool, not an exception.
    EXPECT_EQ(runTool(call(QStringLiteral("nope"), "{}"), nullptr, context, cancel),
              (ToolResult{QStringLiteral("id1"), true, QStringLiteral("Unknown tool: nope")}));
    AnyToolDefinition throwing{QStringLiteral("t"), {}, RiskLevel::read, {},
                               [](const QByteArray&, const ToolContext&, const CancellationToken&) -> ToolResult {
                                   // runTool catches this and turns it into an error result with
                                   // "Tool error: " in front, so the failure reaches the caller as
                                   // text.
                                   throw ToolError("bad arguments");
                               }};
    EXPECT_EQ(runTool(call(QStringLiteral("t"), "x"), &throwing, context, cancel),
              (ToolResult{QStringLiteral("id1"), true, QStringLiteral("Tool error: bad arguments")}));
    AnyToolDefinition fine{QStringLiteral("f"), {}, RiskLevel::read, {},
                           [](const QByteArray&, const ToolContext& c, const CancellationToken&) {
                               // The id given here is replaced by the call's own, "id1". Returning
                               // the project root shows that the context reached the tool.
                               return ToolResult{QStringLiteral("ignored"), false, c.projectRoot};
                           }};
    EXPECT_EQ(runTool(call(QStringLiteral("f"), "{}"), &fine, context, cancel),
              (ToolResult{QStringLiteral("id1"), false, QStringLiteral("/")}));
}

// An empty result means that the tool may run without asking. With false as the second argument
// only read tools get that; with true even they must be approved. A tool without a definition
// counts as execute, so it is asked about as well.
TEST(ApprovalRiskTest, Gate)
{
    AnyToolDefinition tool;
    EXPECT_EQ(approvalRisk(nullptr, false), RiskLevel::execute);
    for (const RiskLevel level : {RiskLevel::read, RiskLevel::write, RiskLevel::execute, RiskLevel::destructive}) {
        tool.riskLevel = level;
        EXPECT_EQ(approvalRisk(&tool, false), level == RiskLevel::read ? std::nullopt : std::optional(level));
        EXPECT_EQ(approvalRisk(&tool, true), level);
    }
}

TEST(TurnAccumulatorTest, FragmentsMergeByIndex)
{
    ToolCallTable table;
    // The fragments arrive in the order 2, 0, 1, 0, 3, so the finished list must be sorted by
    // index and not by arrival.
    table.add({2, QStringLiteral("c2"), QStringLiteral("third"), std::nullopt});
    table.add({0, QStringLiteral("c"), QStringLiteral("read_"), QStringLiteral(R"({"pa)")});
    table.add({1, std::nullopt, QStringLiteral("second"), std::nullopt});
    // The second fragment for index 0 is appended field by field: "c" and "0" give the id "c0",
    // "read_" and "file" the name, and the two halves of the arguments join into `{"path":1}`.
    table.add({0, QStringLiteral("0"), QStringLiteral("file"), QStringLiteral(R"(th":1})")});
    // This call never gets a name, so it is dropped: four indexes go in and three calls come out.
    table.add({3, QStringLiteral("c3"), std::nullopt, QStringLiteral("{}")});
    TurnAccumulator turn;
    turn.toolCalls = table.finish();
    ASSERT_EQ(turn.toolCalls.size(), 3);
    EXPECT_EQ(turn.toolCalls[0], (PartialToolCall{0, QStringLiteral("c0"), QStringLiteral("read_file"), QStringLiteral(R"({"path":1})")}));
    const Message message = turn.toMessage();
    const auto& composite = std::get<content::Composite>(message.content);
    EXPECT_FALSE(composite.text.has_value());
    ASSERT_EQ(composite.toolCalls.size(), 3);
    // No arguments ever came for this call, so the message gives it an empty JSON object.
    EXPECT_EQ(composite.toolCalls[1].arguments, QByteArray("{}"));
    // The call at index 1 came without an id. The message must give it one that differs from its
    // neighbour's, or the two calls couldn't be told apart.
    EXPECT_NE(composite.toolCalls[1].id, composite.toolCalls[2].id);
    EXPECT_EQ(composite.toolCalls[2].id, QStringLiteral("c2"));
}

} // namespace
} // namespace qmtest
