#include "platform/secret_service.h"

#include "model/settings_file.h"
#include "platform/cached_credential_store.h"
#include "platform/keychain_credential_store.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The token saved with the settings comes back from the real Secret Service in a later run.
TEST(SettingsKeychainTest, TokenRoundTripsThroughTheSecretService)
{
    const QString service = qmtest::uniqueKeychainService();
    QM_REQUIRE_SECRET_SERVICE(service);
    qmtest::TempDir dir;
    const QString path = dir.filePath("Quillmoor/settings.json");

    AppSettings settings;
    settings.manualBackendHost = "192.168.1.20";
    settings.manualBackendPort = 1234;
    settings.manualBackendAuthToken = "lm-token-\xC3\xA9";
    {
        CachedCredentialStore credentials(std::make_unique<KeychainCredentialStore>(service));
        SettingsFile file(path, credentials);
        QStringList notices;
        file.setNoticeHandler([&](const QString& notice) { notices << notice; });
        file.save(settings);
        EXPECT_TRUE(qmtest::waitFor([&] { return !file.tokenPending(); }));
        EXPECT_TRUE(notices.isEmpty()) << notices.join(' ').toStdString();
    }
    EXPECT_FALSE(qmtest::TempDir::read(path).contains("lm-token"));

    KeychainCredentialStore nextRun(service);
    SettingsFile file(path, nextRun);
    const SettingsFile::Loaded loaded = file.load();
    EXPECT_EQ(loaded.settings, settings);
    EXPECT_TRUE(loaded.notice.isEmpty());

    settings.manualBackendAuthToken.reset();
    file.save(settings);
    EXPECT_TRUE(qmtest::waitFor([&] { return !file.tokenPending(); }));
    EXPECT_EQ(KeychainCredentialStore(service).read("manualBackendAuthToken").secret, std::nullopt);
}

// Run by tests/platform/run_with_locked_keyring.sh: the default keyring is locked and its unlock
// prompt cannot appear, so the Secret Service refuses writes. Saving returns before the keyring
// answers (a prompt would not hold up the window), and its refusal reaches the user.
TEST(LockedKeyringTest, SavingTheTokenReturnsAtOnceAndReportsTheRefusal)
{
    if (!qEnvironmentVariableIsSet("QM_KEYRING_LOCKED"))
        GTEST_SKIP() << "runs under run_with_locked_keyring.sh";
    const QString service = qmtest::uniqueKeychainService();
    qmtest::TempDir dir;
    const QString path = dir.filePath("Quillmoor/settings.json");
    CachedCredentialStore credentials(std::make_unique<KeychainCredentialStore>(service));
    SettingsFile file(path, credentials);
    QStringList notices;
    file.setNoticeHandler([&](const QString& notice) { notices << notice; });

    AppSettings settings;
    settings.manualBackendHost = "gpu-box.local";
    settings.manualBackendPort = 8080;
    settings.manualBackendAuthToken = "sk-locked";
    file.save(settings);
    EXPECT_TRUE(file.tokenPending()) << "the keyring answers later, not while save() runs";
    EXPECT_EQ(SettingsFile::readStored(path)->manualBackendHost, "gpu-box.local") << "the file is written at once";

    ASSERT_TRUE(qmtest::waitFor([&] { return !file.tokenPending(); }));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices.first().contains("could not be stored securely")) << notices.first().toStdString();
    EXPECT_TRUE(notices.first().contains("kept for this run only")) << notices.first().toStdString();
    EXPECT_FALSE(qmtest::TempDir::read(path).contains("sk-locked"));

    settings.autoCompact = true;
    file.save(settings);
    ASSERT_TRUE(qmtest::waitFor([&] { return !file.tokenPending(); }));
    EXPECT_EQ(notices.size(), 1) << "the user was told once";
}

// Run by tests/platform/run_with_locked_keyring.sh --answer-prompt: the default keyring is locked
// and its unlock prompt is answered with the right password. The token then lands in the keyring
// and nobody is told of a failure.
TEST(KeyringPromptTest, UnlockingAtThePromptLetsTheTokenLand)
{
    if (!qEnvironmentVariableIsSet("QM_KEYRING_PROMPT"))
        GTEST_SKIP() << "runs under run_with_locked_keyring.sh --answer-prompt";
    const QString service = qmtest::uniqueKeychainService();
    qmtest::TempDir dir;
    CachedCredentialStore credentials(std::make_unique<KeychainCredentialStore>(service));
    SettingsFile file(dir.filePath("Quillmoor/settings.json"), credentials);
    QStringList notices;
    file.setNoticeHandler([&](const QString& notice) { notices << notice; });

    AppSettings settings;
    settings.manualBackendHost = "gpu-box.local";
    settings.manualBackendPort = 8080;
    settings.manualBackendAuthToken = "sk-unlocked";
    file.save(settings);
    ASSERT_TRUE(qmtest::waitFor([&] { return !file.tokenPending(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(notices.isEmpty()) << notices.join(' ').toStdString();
    EXPECT_EQ(KeychainCredentialStore(service).read("manualBackendAuthToken").secret, QString("sk-unlocked"));
}

} // namespace
} // namespace qm
