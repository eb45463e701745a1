/*
 * Checks where the image chooser opens: in the last used folder, else in Pictures, else at home,
 * taking the first that exists as a folder. The cases run on a temporary directory, and a second
 * test feeds chosen URLs to the object that remembers the folder between openings.
 */
#include "ui/agent/image_chooser_folder.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ImageChooserFolderTest, LastFolderThenPicturesThenHome)
{
    const qmtest::TempDir dir;
    const QString last = dir.filePath(QStringLiteral("shots"));
    const QString pictures = dir.filePath(QStringLiteral("Pictures"));
    const QString home = dir.path();
    dir.write(QStringLiteral("shots/a.png"), "x");
    dir.write(QStringLiteral("Pictures/b.png"), "x");
    // This path is never created, so it stands for a removed folder.
    const QString gone = dir.filePath(QStringLiteral("gone"));
    const QString aFile = dir.filePath(QStringLiteral("shots/a.png"));
    const struct {
        QString last;
        QString pictures;
        QString expected;
    } cases[] = {
        {last, pictures, last},        // picked from in this run
        {{}, pictures, pictures},      // nothing picked yet
        {gone, pictures, pictures},    // the last folder was removed since
        {aFile, pictures, pictures},   // a file is no folder to open in
        {{}, gone, home},              // no Pictures folder
        {{}, {}, home},
    };
    // Home is passed unchanged in each case and is the result only when both other candidates
    // fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last.toStdString() + " | " + c.pictures.toStdString());
        EXPECT_EQ(imageChooserStartFolder(c.last, c.pictures, home), c.expected);
    }
}

TEST(ImageChooserFolderTest, RemembersTheFolderOfTheFirstLocalFile)
{
    const qmtest::TempDir dir;
    const QString shots = dir.filePath(QStringLiteral("shots"));
    dir.write(QStringLiteral("shots/a.png"), "x");
    ImageChooserFolder folder;
    // The web address comes first and has no local folder, so it must be passed over in favour of
    // the file behind it.
    folder.remember({QUrl(QStringLiteral("https://example.invalid/c.png")),
                     QUrl::fromLocalFile(shots + QStringLiteral("/a.png"))});
    EXPECT_EQ(folder.startFolder(), QUrl::fromLocalFile(shots));
    folder.remember({});
    EXPECT_EQ(folder.startFolder(), QUrl::fromLocalFile(shots)) << "nothing chosen keeps the folder";
}

} // namespace
} // namespace qm
