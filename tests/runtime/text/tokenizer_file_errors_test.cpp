/*
 * Damages a small valid tokenizer in one place, loads it from a temporary folder and checks the
 * error text. The damaged copies come from goodTokenizer, either changed as JSON through with or
 * edited as raw bytes, and loadError turns the outcome into a string to compare. The word SECRET
 * is planted in most of the damaged input, so finding it in a message means that file content
 * leaked into it. The intact tokenizer is loaded first, because otherwise a failure could not be
 * blamed on the damage.
 */
#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qm::runtime;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A byte-level tokenizer small enough to damage by hand.
Json goodTokenizer()
{
    // The parts depend on each other: the merge "a b" needs a, b and ab in the vocabulary, and the
    // added token takes the next id, 3. That leaves 4 as the first free id for a test that adds an
    // entry.
    return Json::parse(R"({
        "added_tokens": [{"id": 3, "content": "<e>", "special": true}],
        "normalizer": null,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": "\\s+|\\S+"}, "behavior": "Isolated"},
            {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}]},
        "post_processor": null,
        "decoder": {"type": "ByteLevel"},
        "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}})");
}

// Each call starts from a fresh copy, so damage never adds up between cases.
std::string with(const std::function<void(Json&)>& damage)
{
    Json json = goodTokenizer();
    damage(json);
    return json.dump();
}

// Owns a folder that is emptied on creation and deleted on destruction, even when an assertion
// ends the test early. The process id keeps parallel test processes apart, but two objects in one
// process would share the path, so only one may exist at a time.
class TokenizerFolder {
public:
    TokenizerFolder()
        : m_path(fs::temp_directory_path() / ("qm-tokenizer-errors-" + std::to_string(::getpid())))
    {
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TokenizerFolder() { fs::remove_all(m_path); }

    void write(const std::string& name, const std::string& bytes) const
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the loader sees the complete file.
        std::ofstream(m_path / name, std::ios::binary | std::ios::trunc) << bytes;
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Returns the error text, or "(loaded)" when nothing was thrown. The exception type is lost, so a
// test that cares about it has to check it separately.
std::string loadError(const TokenizerFolder& folder)
{
    try {
        Tokenizer::fromFolder(folder.path());
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(loaded)";
}

TEST(TokenizerFileErrors, NameTheFileAndKeyPathButNeverQuoteTheBytes)
{
    TokenizerFolder folder;
    folder.write("tokenizer.json", goodTokenizer().dump());
    ASSERT_EQ(loadError(folder), "(loaded)");

    const std::string good = goodTokenizer().dump();
    // This finds its place in the text only because dump writes no spaces and the ordered JSON
    // keeps "a" as the first entry.
    const std::string vocab = R"("vocab":{"a":0,)";
    ASSERT_NE(good.find(vocab), std::string::npos);
    // Invalid UTF-8 has to be put into the serialized text, since dump throws on a string that is
    // not UTF-8. The \xff stands in its own ordinary literal because raw strings do not process
    // escapes.
    std::string badUtf8InTable = good;
    badUtf8InTable.replace(good.find(vocab), vocab.size(), R"("vocab":{"SECRET)" "\xff" R"(":7,"a":0,)");
    std::string badUtf8Rest = good;
    badUtf8Rest.replace(badUtf8Rest.find("<e>"), 3, "SECRET\xfe");

    // A thousand levels, far past the 64 that the config message names as the limit.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');

    struct Case {
        const char* name;
        std::string tokenizer;
        std::string config; // tokenizer_config.json; none when empty
        std::string expected; // the message after "<folder>/"
    };
    // Byte offsets count from 0: with " SECRET" appended, the space is at good.size() and the
    // first wrong byte at good.size() + 1. Cutting 12 bytes ends the text inside the key "merges",
    // right after "merge. In nlohmann's brace syntax {{"SECRET", 1}} is an object with one key,
    // while {"SECRET"} is a list with one string, which is why those rows expect different types
    // in the message.
    const Case cases[] = {
        {"not JSON", "SECRET SECRET", "", "tokenizer.json: not valid JSON at byte 0: syntax error while parsing value - invalid literal"},
        {"cut short", good.substr(0, good.size() - 12), "", "tokenizer.json: not valid JSON at byte "},
        {"text after the object", good + " SECRET", "", "tokenizer.json: not valid JSON at byte " + std::to_string(good.size() + 1)},
        {"not an object", R"(["SECRET"])", "", "tokenizer.json: expected an object, got a list"},
        {"invalid UTF-8 in a table", badUtf8InTable, "",
         "tokenizer.json: model.vocab: not valid JSON at byte 2 of the value: a string that is not UTF-8"},
        {"invalid UTF-8 elsewhere", badUtf8Rest, "",
         "tokenizer.json: not valid JSON at byte " + std::to_string(badUtf8Rest.find('\xfe'))
             + ": syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        {"an id of the wrong type", with([](Json& j) { j["added_tokens"][0]["id"] = "SECRET"; }), "",
         "tokenizer.json: added_tokens[0].id: expected an integer, got a string"},
        {"an id out of range", with([](Json& j) { j["added_tokens"][0]["id"] = -1; }), "",
         "tokenizer.json: added_tokens[0].id: expected an integer from 0 to 16777216"},
        {"a flag of the wrong type", with([](Json& j) { j["added_tokens"][0]["special"] = "SECRET"; }), "",
         "tokenizer.json: added_tokens[0].special: type must be boolean, but is string"},
        {"a huge content", with([](Json& j) { j["added_tokens"][0]["content"] = "SECRET" + std::string(2000, 'x'); }), "",
         "tokenizer.json: added_tokens[0].content: longer than 1024 bytes"},
        {"a missing content", with([](Json& j) { j["added_tokens"][0].erase("content"); }), "",
         "tokenizer.json: added_tokens[0].content: missing"},
        {"added tokens not a list", with([](Json& j) { j["added_tokens"] = "SECRET"; }), "",
         "tokenizer.json: added_tokens: expected a list, got a string"},
        {"a step without a type", with([](Json& j) { j["pre_tokenizer"]["pretokenizers"][1] = {{"kind", "SECRET"}}; }), "",
         "tokenizer.json: pre_tokenizer.pretokenizers[1]: expected an object with a \"type\" text, got an object"},
        {"an unsupported step", with([](Json& j) { j["pre_tokenizer"]["pretokenizers"][1]["type"] = "Metaspace"; }), "",
         "tokenizer.json: pre_tokenizer.pretokenizers[1]: unsupported pre-tokenizer: \"Metaspace\""},
        {"a pattern of the wrong type", with([](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = 5; }), "",
         "tokenizer.json: pre_tokenizer.pretokenizers[0]: type must be string, but is number"},
        {"steps not a list", with([](Json& j) { j["pre_tokenizer"]["pretokenizers"] = {{"SECRET", 1}}; }), "",
         "tokenizer.json: pre_tokenizer.pretokenizers: expected a list, got an object"},
        {"a normalizer list", with([](Json& j) { j["normalizer"] = {"SECRET"}; }), "",
         "tokenizer.json: normalizer: expected an object with a \"type\" text, got a list"},
        {"no model", with([](Json& j) { j.erase("model"); }), "", "tokenizer.json: model: expected an object, got null"},
        {"no vocabulary", with([](Json& j) { j["model"].erase("vocab"); }), "", "tokenizer.json: model.vocab: missing, or not an object"},
        {"merges of the wrong type", with([](Json& j) { j["model"]["merges"] = {{"SECRET", 1}}; }), "",
         "tokenizer.json: model.merges: the merges are not a list"},
        {"an option value", with([](Json& j) { j["model"]["continuing_subword_prefix"] = "SECRET"; }), "",
         "tokenizer.json: model.continuing_subword_prefix: unsupported BPE option value: a string"},
        {"a post-processor list of the wrong type",
         with([](Json& j) { j["post_processor"] = {{"type", "TemplateProcessing"}, {"single", "SECRET"}}; }), "",
         "tokenizer.json: post_processor.single: expected a list, got a string"},
        {"a config flag of the wrong type", good, R"({"add_bos_token": "SECRET", "bos_token": "<e>"})",
         "tokenizer_config.json: add_bos_token: type must be boolean, but is string"},
        {"a config that is not JSON", good, "SECRET", "tokenizer_config.json: not valid JSON at byte 0"},
        {"nesting without end", good.substr(0, good.size() - 1) + R"(,"SECRET":)" + deep + "}", "",
         "tokenizer.json: not valid JSON at byte "},
        {"a config nesting without end", good, R"({"SECRET":)" + deep + "}",
         "tokenizer_config.json: not valid JSON: it nests deeper than 64 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.write("tokenizer.json", c.tokenizer);
        // A config left by the previous case would be loaded with this tokenizer. Removing a file
        // that is not there is not an error.
        fs::remove(folder.path() / "tokenizer_config.json");
        if (!c.config.empty())
            folder.write("tokenizer_config.json", c.config);
        const std::string message = loadError(folder);
        // The three checks are independent: no planted content, a bounded length even when the
        // input holds a 2006-byte string, and the right file and key at the start. Only the
        // beginning is compared, so rows may leave out the parser's own wording that follows.
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
        EXPECT_LT(message.size(), 400u) << message;
        EXPECT_TRUE(message.starts_with((folder.path() / c.expected).string())) << message;
    }
}

TEST(TokenizerFileErrors, ATokenIsNamedShortAndPrintable)
{
    TokenizerFolder folder;
    Json json = goodTokenizer();
    // The name is 8 characters followed by 5000 x. The message shows the tab as a question mark
    // and keeps 8 + 40 = 48 characters, then the three bytes of a UTF-8 ellipsis.
    json["model"]["vocab"]["tab\there" + std::string(5000, 'x')] = 4; // a byte-level vocabulary never spells a tab
    folder.write("tokenizer.json", json.dump());
    EXPECT_EQ(loadError(folder), (folder.path() / "tokenizer.json: model.vocab.\"tab?here").string() + std::string(40, 'x')
                                     + "\xE2\x80\xA6\": the decoder cannot spell this token out");
}

TEST(TokenizerFileErrors, AHugeFileIsRefusedBeforeItIsRead)
{
    TokenizerFolder folder;
    folder.write("tokenizer.json", "");
    // resize_file needs an existing file, hence the empty write before it. 300 << 20 is 314572800,
    // the size the message has to name.
    fs::resize_file(folder.path() / "tokenizer.json", std::uintmax_t(300) << 20); // sparse: costs no disk
    // The folder is loaded twice: here for the exception type, then through loadError for the
    // text.
    EXPECT_THROW(Tokenizer::fromFolder(folder.path()), ModelFileError);
    EXPECT_NE(loadError(folder).find("tokenizer.json is too large (314572800 bytes)"), std::string::npos) << loadError(folder);
}

} // namespace
