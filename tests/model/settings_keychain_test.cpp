#include "platform/secret_service.h"

#include "model/settings_file.h"
#include "platform/cached_credential_store.h"
#include "platform/keychain_credential_store.h"
#include "support/temp_dir.h"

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
        EXPECT_TRUE(SettingsFile(path, credentials).save(settings).isEmpty());
    }
    EXPECT_FALSE(qmtest::TempDir::read(path).contains("lm-token"));

    KeychainCredentialStore nextRun(service);
    SettingsFile file(path, nextRun);
    const SettingsFile::Loaded loaded = file.load();
    EXPECT_EQ(loaded.settings, settings);
    EXPECT_TRUE(loaded.notice.isEmpty());

    settings.manualBackendAuthToken.reset();
    file.save(settings);
    EXPECT_EQ(KeychainCredentialStore(service).read("manualBackendAuthToken").secret, std::nullopt);
}

} // namespace
} // namespace qm
