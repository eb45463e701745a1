/*
 * Checks how SettingsFile splits settings between a JSON file and a credential store: the token
 * goes to the store, the other settings to the file. Each test gets its own temporary folder and
 * in-memory store, and the SettingsFile objects made inside one test share both, so a new object
 * stands in for a later run of the program. A file that load() cannot accept must come back as
 * plain defaults. File errors reach the caller through the return value of save(), while a token
 * that cannot be stored is reported through the notice handler or, during load(), in
 * Loaded::notice.
 */
#include "model/settings_file.h"
#include "platform/memory_credential_store.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace qm {
namespace {

// Compared byte for byte, so member order and number format count. Tests also build variants from
// it: mid(1) drops the opening brace, and a prefix such as {"extra":1, takes its place.
const QByteArray kDefaultFile =
    R"({"autoApproveReads":true,"requireTypedConfirmForDestructive":true,"turnByTurnMode":false,)"
    R"("compactionThreshold":0.7,"autoCompact":false,"sidebarWidth":210,"agentPanelWidth":320,)"
    R"("diffStyle":"unified","inferenceSource":"embedded"})";

// Each of the nine members in kDefaultFile gets a different value here, so a member lost on the
// way through the file shows up as a default. Keep that true when a default changes.
AppSettings fullValue()
{
    AppSettings settings;
    settings.preferredBackendID = "serve-192.168.1.5-8080";
    settings.defaultModelID = "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit";
    settings.autoApproveReads = false;
    settings.requireTypedConfirmForDestructive = false;
    settings.turnByTurnMode = true;
    settings.compactionThreshold = 0.85;
    settings.autoCompact = true;
    settings.sidebarWidth = 233.5;
    settings.agentPanelWidth = 410;
    settings.diffStyle = AppSettings::DiffStyle::sideBySide;
    settings.manualBackendHost = "gpu-box.local";
    settings.manualBackendPort = 8080;
    settings.manualBackendAuthToken = "sk-secret";
    settings.inferenceSource = AppSettings::InferenceSource::network;
    settings.embeddedModelRepo = "org/repo";
    settings.lastProjectPath = QString::fromUtf8("/home/ünï/Projects/site");
    return settings;
}

class SettingsFileTest : public ::testing::Test {
protected:
    QString path() const { return m_dir.filePath("data/Quillmoor/settings.json"); }
    QByteArray fileBytes() const { return qmtest::TempDir::read(path()); }
    void writeFile(const QByteArray& bytes) const { m_dir.write("data/Quillmoor/settings.json", bytes); }
    // Builds a new object on every call. It knows nothing of earlier loads, saves or notices; only
    // the file and m_credentials carry over.
    SettingsFile settingsFile() { return SettingsFile(path(), m_credentials); }
    // Saves and waits for the credential store's answer; the notices the user would see.
    static QStringList saveAndSettle(SettingsFile& file, const AppSettings& settings)
    {
        QStringList notices;
        file.setNoticeHandler([&](const QString& notice) { notices << notice; });
        file.save(settings);
        EXPECT_TRUE(qmtest::waitFor([&] { return !file.tokenPending(); }));
        // The handler holds a reference to the local notices, so it must be detached before this
        // function returns; the SettingsFile outlives the list.
        file.setNoticeHandler({});
        return notices;
    }

    qmtest::TempDir m_dir;
    MemoryCredentialStore m_credentials;
};

TEST_F(SettingsFileTest, NoFileGivesDefaultsAndFirstSaveCreatesFolderAndFile)
{
    SettingsFile file = settingsFile();
    const SettingsFile::Loaded loaded = file.load();
    EXPECT_EQ(loaded.settings, AppSettings{});
    EXPECT_TRUE(loaded.notice.isEmpty());
    EXPECT_TRUE(saveAndSettle(file, AppSettings{}).isEmpty());
    EXPECT_EQ(fileBytes(), kDefaultFile) << "exactly the nine required members";
    EXPECT_EQ(settingsFile().load().settings, AppSettings{});
}

TEST_F(SettingsFileTest, FullValueRoundTripsWithTheTokenOutsideTheFile)
{
    settingsFile().save(fullValue());
    const QByteArray bytes = fileBytes();
    EXPECT_FALSE(bytes.contains("manualBackendAuthToken"));
    EXPECT_FALSE(bytes.contains("sk-secret"));
    // Proves compact JSON only as long as no value in fullValue() contains a space.
    EXPECT_FALSE(bytes.contains(" "));
    // The raw string makes the backslashes part of the expected bytes: slashes are written
    // escaped, while non-ASCII letters stay as plain UTF-8.
    EXPECT_TRUE(bytes.contains(R"("_lastProjectPath":"\/home\/ünï\/Projects\/site")")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains(R"("manualBackendPort":8080,)"));
    EXPECT_TRUE(bytes.contains(R"("sidebarWidth":233.5,)"));
    EXPECT_EQ(m_credentials.peek("manualBackendAuthToken"), "sk-secret");
    EXPECT_EQ(settingsFile().load().settings, fullValue());
}

TEST_F(SettingsFileTest, EveryBrokenFormGivesTheDefaultsAsAWhole)
{
    // A file that is valid apart from one change, so the defaults prove nothing else survived.
    const auto validWith = [](const char* key, const char* json) {
        AppSettings settings = fullValue();
        settings.manualBackendAuthToken.reset();
        QByteArray file = settings.toFileJson();
        const QByteArray member = QByteArray("\"") + key + "\":";
        // Swaps one member's value in place, or inserts the member after the opening brace if it
        // is absent. For autoCompact and 1, the text "autoCompact":true becomes "autoCompact":1.
        // The scan for the end of the old value stops at the first comma or closing brace, so the
        // values in fullValue() must contain neither.
        const qsizetype at = file.indexOf(member);
        if (at < 0)
            return file.insert(1, member + json + ",");
        qsizetype end = at + member.size();
        while (end < file.size() && file[end] != ',' && file[end] != '}')
            ++end;
        return file.replace(at, end - at, member + json);
    };
    struct Case {
        const char* name;
        QByteArray file;
    };
    std::vector<Case> cases = {
        {"empty file", ""},
        {"not JSON", "{\"autoApproveReads\":"},
        {"array", "[]"},
        {"diffStyle outside its values", validWith("diffStyle", "\"Unified\"")},
        {"inferenceSource outside its values", validWith("inferenceSource", "\"cloud\"")},
        {"port as a string", validWith("manualBackendPort", "\"8080\"")},
        {"port with a fraction", validWith("manualBackendPort", "80.5")},
        {"flag as a number", validWith("autoCompact", "1")},
        {"width as a string", validWith("sidebarWidth", "\"210\"")},
        {"required member null", validWith("turnByTurnMode", "null")},
        {"optional member of the wrong type", validWith("_lastProjectPath", "5")},
        {"token of the wrong type", validWith("manualBackendAuthToken", "true")},
        {"not UTF-8", validWith("defaultModelID", "\"\xff\"")},
    };
    for (const char* required : {"autoApproveReads", "requireTypedConfirmForDestructive", "turnByTurnMode",
                                 "compactionThreshold", "autoCompact", "sidebarWidth", "agentPanelWidth", "diffStyle",
                                 "inferenceSource"}) {
        // Removes a required member by renaming it: "sidebarWidth":233.5 first becomes
        // "sidebarWidth":0, then "unrelated":0. The JSON stays well formed, so the missing name is
        // the only thing wrong with it.
        QByteArray file = validWith(required, "0");
        file.replace(QByteArray("\"") + required + "\":0", "\"unrelated\":0");
        cases.push_back({required, file});
    }
    for (const Case& c : cases) {
        writeFile(c.file);
        // A token waits in the store on every pass, and the result must still equal plain
        // defaults.
        m_credentials.write("manualBackendAuthToken", "stored");
        EXPECT_EQ(settingsFile().load().settings, AppSettings{}) << c.name << ": " << c.file.toStdString();
        // Loading must not repair or overwrite a file it rejects, so the user's text is still
        // there to be mended by hand.
        EXPECT_EQ(fileBytes(), c.file) << c.name << ": the file stays as it was";
    }
}

TEST_F(SettingsFileTest, OptionalMembersMayBeMissingOrNull)
{
    AppSettings expected;
    writeFile(R"({"_lastProjectPath":null,"manualBackendPort":null,"extra":{"x":1},)" + kDefaultFile.mid(1));
    SettingsFile file = settingsFile();
    EXPECT_EQ(file.load().settings, expected);
    file.save(expected);
    EXPECT_EQ(fileBytes(), kDefaultFile) << "saving leaves absent members out";

    // The replace calls act on the default text only, not on the prefix, and take out the two
    // members the prefix already supplies so that no name occurs twice. A port of 8080.0 counts as
    // a whole number, unlike the 80.5 rejected above, and a threshold written as 1 is read as 1.0.
    writeFile(R"({"manualBackendPort":8080.0,"sidebarWidth":199.25,"compactionThreshold":1,)" + kDefaultFile.mid(1)
                  .replace("\"sidebarWidth\":210,", "").replace("\"compactionThreshold\":0.7,", ""));
    const AppSettings loaded = settingsFile().load().settings;
    EXPECT_EQ(loaded.manualBackendPort, 8080);
    EXPECT_EQ(loaded.sidebarWidth, 199.25);
    EXPECT_EQ(loaded.compactionThreshold, 1.0);
}

TEST_F(SettingsFileTest, FilesThatAreNotRegularFilesGiveDefaults)
{
    QDir().mkpath(path());
    EXPECT_EQ(settingsFile().load().settings, AppSettings{}) << "a folder";
    QDir(path()).removeRecursively();
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // open in load() would hang the test.
    ASSERT_EQ(mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
    EXPECT_EQ(settingsFile().load().settings, AppSettings{}) << "a FIFO (must not block)";
    QFile::remove(path());
    writeFile(QByteArray(2 << 20, ' ') + kDefaultFile);
    EXPECT_EQ(settingsFile().load().settings, AppSettings{}) << "a huge file";
}

TEST_F(SettingsFileTest, FailedWriteLeavesThePathAsItWas)
{
    // A folder where the file belongs: the write fails quietly and the folder stays.
    QDir().mkpath(path() + "/inner");
    SettingsFile file = settingsFile();
    // No notice is expected although the write fails: the handler speaks for the token alone, and
    // the token does reach the store, as the last check confirms.
    EXPECT_TRUE(saveAndSettle(file, fullValue()).isEmpty());
    EXPECT_TRUE(QFileInfo(path() + "/inner").isDir());
    EXPECT_EQ(m_credentials.peek("manualBackendAuthToken"), "sk-secret");
}

// A write that fails part-way (a full disk; here a file size limit, which fails the same way at
// any byte) keeps the old file whole and leaves no temporary file beside it.
TEST_F(SettingsFileTest, WriteCutShortKeepsTheOldFile)
{
    writeFile(kDefaultFile);
    SettingsFile file = settingsFile();
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit drops to 16 bytes. The hard limit keeps its value because an
    // unprivileged process could not raise it again afterwards.
    const rlimit limit{16, saved.rlim_max};
    // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails with
    // an error that save() can handle.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    file.save(fullValue());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Restored after the limit, so no write can meet the small limit while the signal has its
    // default, fatal action. The limit covers the whole process, hence the narrow window around
    // save().
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(qmtest::waitFor([&] { return !file.tokenPending(); }));
    EXPECT_EQ(fileBytes(), kDefaultFile);
    // Hidden files are listed too, since a leftover temporary file may have a name that starts
    // with a dot.
    EXPECT_EQ(QDir(QFileInfo(path()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"settings.json"});
}

// Whoever saves learns whether the file was written, and why not, so the user can be told.
TEST_F(SettingsFileTest, SaveReportsWhyTheFileWasNotWritten)
{
    SettingsFile file = settingsFile();
    EXPECT_EQ(file.save(fullValue()), std::nullopt);

    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const rlimit limit{16, saved.rlim_max};
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::optional<QString> cutShort = file.save(fullValue());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_TRUE(cutShort.has_value()) << "a write cut short";
    EXPECT_FALSE(cutShort->isEmpty());

    // The first save left a regular file here, which has to go before a folder can take its name.
    QFile::remove(path());
    QDir().mkpath(path() + "/inner");
    const std::optional<QString> folder = file.save(fullValue());
    ASSERT_TRUE(folder.has_value()) << "a folder where the file belongs";
    EXPECT_FALSE(folder->isEmpty());

    SettingsFile nowhere(QString(), m_credentials);
    EXPECT_TRUE(nowhere.save(fullValue()).has_value()) << "no data folder";
    EXPECT_TRUE(qmtest::waitFor([&] { return !file.tokenPending() && !nowhere.tokenPending(); }));
}

TEST_F(SettingsFileTest, TokenInAnOldFileMovesToTheCredentialStore)
{
    writeFile(R"({"manualBackendAuthToken":"old-token","manualBackendHost":"h",)" + kDefaultFile.mid(1));
    // Loading alone does the move: it hands back the token, puts it in the store and rewrites the
    // file without it. The second load below therefore can only get the token from the store.
    const SettingsFile::Loaded loaded = settingsFile().load();
    EXPECT_EQ(loaded.settings.manualBackendAuthToken, "old-token");
    EXPECT_EQ(loaded.settings.manualBackendHost, "h");
    EXPECT_TRUE(loaded.notice.isEmpty());
    EXPECT_EQ(m_credentials.peek("manualBackendAuthToken"), "old-token");
    EXPECT_FALSE(fileBytes().contains("manualBackendAuthToken"));
    EXPECT_EQ(settingsFile().load().settings.manualBackendAuthToken, "old-token");
}

TEST_F(SettingsFileTest, WithoutACredentialStoreTheTokenIsKeptForTheRunOnly)
{
    const QByteArray old = R"({"manualBackendAuthToken":"old-token",)" + kDefaultFile.mid(1);
    writeFile(old);
    m_credentials.setAvailable(false);
    SettingsFile file = settingsFile();
    const SettingsFile::Loaded loaded = file.load();
    EXPECT_EQ(loaded.settings.manualBackendAuthToken, "old-token");
    EXPECT_TRUE(loaded.notice.contains("could not be stored securely")) << loaded.notice.toStdString();
    // At this point the file holds the only lasting copy of the token, so load() must not strip
    // it.
    EXPECT_EQ(fileBytes(), old) << "the file keeps the token until the store confirmed it";

    AppSettings changed = loaded.settings;
    changed.autoCompact = true;
    EXPECT_TRUE(saveAndSettle(file, changed).isEmpty()) << "the user was told already";
    EXPECT_FALSE(fileBytes().contains("old-token")) << "a token is never written to the file";

    // A new object has not told the user anything yet, so the same failure produces one notice
    // again, whereas the object above stayed silent after its load had reported it.
    SettingsFile fresh = settingsFile();
    EXPECT_EQ(saveAndSettle(fresh, changed).size(), 1) << "a save that cannot store the token tells the user";
    EXPECT_FALSE(fileBytes().contains("old-token"));
}

TEST_F(SettingsFileTest, SavingWithoutATokenRemovesTheStoredOne)
{
    SettingsFile file = settingsFile();
    file.save(fullValue());
    AppSettings cleared = fullValue();
    cleared.manualBackendAuthToken.reset();
    // The same object saved a token just before, so an empty token now means the user cleared it,
    // and the stored one has to go.
    file.save(cleared);
    EXPECT_EQ(m_credentials.peek("manualBackendAuthToken"), std::nullopt);
    EXPECT_EQ(settingsFile().load().settings, cleared);
}

TEST_F(SettingsFileTest, ATokenThatCouldNotBeReadIsNotRemovedByTheNextSave)
{
    m_credentials.write("manualBackendAuthToken", "kept");
    settingsFile().save([] {
        AppSettings settings;
        settings.manualBackendAuthToken = "kept";
        return settings;
    }());
    // The store fails only while load() runs. The settings then look just like settings without a
    // token, so the object itself has to remember that the read failed.
    m_credentials.setAvailable(false);
    SettingsFile file = settingsFile();
    const SettingsFile::Loaded loaded = file.load();
    EXPECT_EQ(loaded.settings.manualBackendAuthToken, std::nullopt) << "the store could not be read";

    m_credentials.setAvailable(true);
    AppSettings changed = loaded.settings;
    changed.autoCompact = true;
    // Saved through the object whose read failed. Treating its missing token as cleared would
    // delete a credential the user never touched.
    file.save(changed);
    EXPECT_EQ(m_credentials.peek("manualBackendAuthToken"), "kept") << "a token never read is not a cleared token";
    EXPECT_EQ(settingsFile().load().settings.manualBackendAuthToken, "kept");

    // Once a token has been set through this object, a later reset is a real removal, and the
    // protection for the unread token no longer applies.
    changed.manualBackendAuthToken = "new";
    file.save(changed);
    changed.manualBackendAuthToken.reset();
    file.save(changed);
    EXPECT_EQ(m_credentials.peek("manualBackendAuthToken"), std::nullopt) << "a token set and then cleared is removed";
}

} // namespace
} // namespace qm
