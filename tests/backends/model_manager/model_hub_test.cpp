/*
 * Checks how a model hub's listing becomes a list of downloads, using literal text, entries and
 * addresses. The early tests take the steps one at a time: JSON text is parsed into entries, an
 * entry is matched against the file patterns, a path is checked for staying inside the model
 * folder, and addresses are built from a base and a repository name. The last two tests run
 * filesToFetch, whose results show selection, path checks and ordering combined. Failures are
 * compared through errorOf, which turns a thrown ModelDownloadError into its text.
 */
#include "backends/embedded/model_download.h"
#include "backends/embedded/model_hub.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Gives an empty text when the action throws nothing, so a check for a non-empty fragment also
// fails if the expected error never came. An exception of another type passes through and fails
// the test that called it.
QString errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ModelDownloadError& error) {
        return error.message();
    }
    return {};
}

TEST(ModelHubTest, ListingKeepsTypePathAndOptionalSize)
{
    // The first entry carries two different sizes, 1234 outside and 1 inside "lfs", to show that
    // the outer one is kept. The last three have a checksum that is too short, one that starts
    // with non-hex letters, and an "lfs" that is a text instead of an object.
    const QList<HubEntry> entries = ModelHub::parseListing(R"([
        {"type": "file", "oid": "1", "path": "config.json", "size": 1234, "lfs": {"size": 1}},
        {"type": "directory", "path": "sub"},
        {"type": "file", "path": "sub/model.safetensors", "size": null},
        {"type": "file", "path": "a.safetensors", "size": 3,
         "lfs": {"oid": "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "size": 3}},
        {"type": "file", "path": "b.safetensors", "lfs": {"oid": "ba7816bf"}},
        {"type": "file", "path": "c.safetensors", "lfs": {"oid": "zz7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
        {"type": "file", "path": "d.safetensors", "lfs": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}
    ])");
    // In lower case, while the listing gives it in upper case for a.safetensors: parsing has to
    // normalise the letters for the entries to compare equal.
    const QByteArray sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // A bad checksum doesn't fail the listing; the entry stays and equals one built without a
    // checksum. A size that is null or absent likewise becomes nullopt.
    EXPECT_EQ(entries, (QList<HubEntry>{{"file", "config.json", 1234},
                                        {"directory", "sub", std::nullopt},
                                        {"file", "sub/model.safetensors", std::nullopt},
                                        {"file", "a.safetensors", 3, sha},
                                        {"file", "b.safetensors", std::nullopt},
                                        {"file", "c.safetensors", std::nullopt},
                                        {"file", "d.safetensors", std::nullopt}}))
        << "only a whole SHA-256 in hex counts as a checksum";
    EXPECT_TRUE(ModelHub::parseListing("[]").isEmpty());
}

// One bad item fails the whole listing, even after a good one: in the "path not a text" case item
// 0 is valid and the error names item 1, counting from zero. A null size is accepted elsewhere,
// but a text, negative or fractional one is an error.
TEST(ModelHubTest, UndecodableListingsFailWithAReadableText)
{
    const struct {
        const char* name;
        QByteArray json;
        QString expected;
    } cases[] = {
        {"not JSON", "<html>Bad gateway</html>", "not valid JSON"},
        {"an object, not an array", R"({"type": "file", "path": "a.json"})", "not a JSON array"},
        {"an item that is not an object", R"(["a.json"])", "item 0 is not an object"},
        {"type missing", R"([{"path": "a.json"}])", "item 0 has no \"type\" text"},
        {"path not a text", R"([{"type": "file", "path": "a.json"}, {"type": "file", "path": 7}])",
         "item 1 has no \"path\" text"},
        {"size as a text", R"([{"type": "file", "path": "a.json", "size": "12"}])", "invalid \"size\""},
        {"negative size", R"([{"type": "file", "path": "a.json", "size": -1}])", "invalid \"size\""},
        {"fractional size", R"([{"type": "file", "path": "a.json", "size": 1.5}])", "invalid \"size\""},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(errorOf([&] { ModelHub::parseListing(c.json); }).contains(c.expected)) << c.name;
}

TEST(ModelHubTest, OnlyFilesMatchingAPatternAreFetched)
{
    const struct {
        const char* path;
        bool fetched;
    } cases[] = {
        {"model-00001-of-00004.safetensors", true},
        {"tokenizer_config.json", true},
        {"chat_template.jinja", true},
        {"vocab.txt", true},
        {"merges.txt", true},
        {"tokenizer.model", true},
        {"Tokenizer.json", true}, // through "*.json"
        {"tokenizer", true},
        {"sub/dir/file.json", true},
        {".hidden.json", true}, // a leading dot is not special
        {"Tokenizer", false},   // patterns are case-sensitive
        {"README.md", false},
        {"model.SAFETENSORS", false},
        {"json/weights.bin", false}, // only the last component counts
        {".gitattributes", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelHub::isFetched({"file", c.path, std::nullopt}), c.fetched) << c.path;
    // The name would match "*.json", so only the entry's type can rule it out.
    EXPECT_FALSE(ModelHub::isFetched({"directory", "weights.json", std::nullopt}));
}

// The check goes by whole path components: "..data.json" and "a..b" merely contain dots and pass,
// while a component that is empty, "." or ".." is refused. That also refuses "sub/./x.json", which
// would stay inside, and "sub/", whose last component is empty. A backslash is refused too, since
// Windows treats it as a separator.
TEST(ModelHubTest, PathsThatCouldLeaveTheFolderAreNotContained)
{
    const struct {
        const char* path;
        bool contained;
    } cases[] = {
        {"config.json", true},       {"sub/dir/file.json", true}, {"..data.json", true},
        {"a..b/c.json", true},       {"", false},                 {"../config.json", false},
        {"sub/../../x.json", false}, {"..", false},               {"./config.json", false},
        {"sub/./x.json", false},     {"/etc/x.json", false},      {"sub//x.json", false},
        {"sub/", false},             {"sub\\x.json", false},      {"..\\x.json", false},
    };
    // These paths are C strings and end at their first NUL, so the path with a NUL inside can't be
    // a row of the table and is built from QChar below.
    for (const auto& c : cases)
        EXPECT_EQ(ModelHub::isContainedPath(c.path), c.contained) << c.path;
    // A NUL would cut the name short at the system's interface.
    EXPECT_FALSE(ModelHub::isContainedPath(QStringLiteral("model.safetensors") + QChar(0) + QStringLiteral("x.json")));
}

TEST(ModelHubTest, AddressesAreFormedFromTheBase)
{
    const QUrl base("http://127.0.0.1:8123/hub/");
    const QString repo = "mlx-community/Qwen2.5-Coder-7B-Instruct-4bit";
    EXPECT_EQ(ModelHub::listingUrl(base, repo)->toString(QUrl::FullyEncoded),
              "http://127.0.0.1:8123/hub/api/models/mlx-community/Qwen2.5-Coder-7B-Instruct-4bit/tree/main?recursive=true");
    EXPECT_EQ(ModelHub::listingUrl(QUrl("http://127.0.0.1:8123/hub"), repo), ModelHub::listingUrl(base, repo))
        << "a base without its final slash";
    // Left unescaped, "#" would start a fragment and "?" a query, cutting the file's path short.
    // The slash between the folder and the file stays a separator.
    EXPECT_EQ(ModelHub::fileUrl(base, repo, "sub dir/a#b?c%.json")->toString(QUrl::FullyEncoded),
              "http://127.0.0.1:8123/hub/mlx-community/Qwen2.5-Coder-7B-Instruct-4bit/resolve/main/"
              "sub%20dir/a%23b%3Fc%25.json");
    EXPECT_FALSE(ModelHub::listingUrl(QUrl(), repo)) << "no base address";

    // Only the form is checked, so the built-in address can change without touching this test.
    const QUrl builtIn = ModelHub::defaultBaseUrl();
    EXPECT_EQ(builtIn.scheme(), "https");
    EXPECT_TRUE(builtIn.path().endsWith('/'));
}

// The index moves from fifth place to the front, and the other fetched files keep the order of the
// listing. README.md and the directory drop out, while tokenizer.json stays although its size is
// unknown.
TEST(ModelHubTest, TheWeightIndexIsFetchedFirst)
{
    const QList<HubEntry> listing = {
        {"file", "README.md", 10},
        {"file", "config.json", 10},
        {"file", "model-00001-of-00002.safetensors", 100},
        {"file", "model-00002-of-00002.safetensors", 100},
        {"file", "model.safetensors.index.json", 10},
        {"directory", "sub", std::nullopt},
        {"file", "tokenizer.json", std::nullopt},
    };
    QStringList order;
    for (const HubEntry& entry : filesToFetch(listing, "a/b"))
        order.append(entry.path);
    EXPECT_EQ(order, (QStringList{"model.safetensors.index.json", "config.json", "model-00001-of-00002.safetensors",
                                  "model-00002-of-00002.safetensors", "tokenizer.json"}));
}

TEST(ModelHubTest, AListingWithNothingToFetchOrAnEscapingPathIsRefused)
{
    EXPECT_TRUE(errorOf([] { filesToFetch({}, "a/b"); }).contains("lists no model files for a/b"));
    // Neither entry counts: README.md matches no pattern, and x.json matches one but is a
    // directory.
    EXPECT_TRUE(errorOf([] { filesToFetch({{"file", "README.md", 1}, {"directory", "x.json", 1}}, "a/b"); })
                    .contains("lists no model files"));
    // A single escaping path refuses the whole listing, although config.json alone would be fine.
    EXPECT_TRUE(errorOf([] { filesToFetch({{"file", "config.json", 1}, {"file", "../../evil.json", 1}}, "a/b"); })
                    .contains("\"../../evil.json\""));
    // The last component of the first path is "..", which matches no pattern, so the entry isn't
    // selected. The second entry, ok.json, keeps the listing from failing for having nothing to
    // fetch.
    EXPECT_TRUE(errorOf([] { filesToFetch({{"file", "README/../..", 1}, {"file", "ok.json", 1}}, "a/b"); }).isEmpty())
        << "an escaping path that is not fetched does not matter";
}

} // namespace
} // namespace qm
