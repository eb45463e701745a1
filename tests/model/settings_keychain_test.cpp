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

// Settings saved with a token, through the real keyring, under a service name of its own.
class KeyringTokenTest : public ::testing::Test {
protected:
    KeyringTokenTest()
        : m_service(qmtest::uniqueKeychainService())
        , m_credentials(std::make_unique<KeychainCredentialStore>(m_service))
        , m_file(m_dir.filePath("Quillmoor/settings.json"), m_credentials)
    {
        m_file.setNoticeHandler([this](const QString& notice) { m_notices << notice; });
        m_settings.manualBackendHost = "gpu-box.local";
        m_settings.manualBackendPort = 8080;
    }

    QString m_service;
    qmtest::TempDir m_dir;
    CachedCredentialStore m_credentials;
    SettingsFile m_file;
    QStringList m_notices;
    AppSettings m_settings;
};

// Run by tests/platform/run_with_locked_keyring.sh: the default keyring is locked and its unlock
// prompt cannot appear, so the Secret Service refuses writes. Saving returns before the keyring
// answers (a prompt would not hold up the window), and its refusal reaches the user.
TEST_F(KeyringTokenTest, LockedKeyringSavingReturnsAtOnceAndReportsTheRefusal)
{
    if (!qEnvironmentVariableIsSet("QM_KEYRING_LOCKED"))
        GTEST_SKIP() << "runs under run_with_locked_keyring.sh";
    const QString path = m_dir.filePath("Quillmoor/settings.json");
    m_settings.manualBackendAuthToken = "sk-locked";
    m_file.save(m_settings);
    EXPECT_TRUE(m_file.tokenPending()) << "the keyring answers later, not while save() runs";
    EXPECT_EQ(SettingsFile::readStored(path)->manualBackendHost, "gpu-box.local") << "the file is written at once";

    ASSERT_TRUE(qmtest::waitFor([&] { return !m_file.tokenPending(); }));
    ASSERT_EQ(m_notices.size(), 1);
    EXPECT_TRUE(m_notices.first().contains("could not be stored securely")) << m_notices.first().toStdString();
    EXPECT_TRUE(m_notices.first().contains("kept for this run only")) << m_notices.first().toStdString();
    EXPECT_FALSE(qmtest::TempDir::read(path).contains("sk-locked"));

    m_settings.autoCompact = true;
    m_file.save(m_settings);
    ASSERT_TRUE(qmtest::waitFor([&] { return !m_file.tokenPending(); }));
    EXPECT_EQ(m_notices.size(), 1) << "the user was told once";
}

// Run by tests/platform/run_with_locked_keyring.sh --answer-prompt: the default keyring is locked
// and its unlock prompt is answered with the right password. The token then lands in the keyring
// and nobody is told of a failure.
TEST_F(KeyringTokenTest, PromptUnlockingLetsTheTokenLand)
{
    if (!qEnvironmentVariableIsSet("QM_KEYRING_PROMPT"))
        GTEST_SKIP() << "runs under run_with_locked_keyring.sh --answer-prompt";
    m_settings.manualBackendAuthToken = "sk-unlocked";
    m_file.save(m_settings);
    ASSERT_TRUE(qmtest::waitFor([&] { return !m_file.tokenPending(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(m_notices.isEmpty()) << m_notices.join(' ').toStdString();
    EXPECT_EQ(KeychainCredentialStore(m_service).read("manualBackendAuthToken").secret, QString("sk-unlocked"));
}

} // namespace
} // namespace qm
