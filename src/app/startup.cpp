/*
 * Builds the credentials, the settings file and the settings in that order, and reports the store
 * in use or a fatal error.
 */
#include "app/startup.h"

#include "platform/cached_credential_store.h"
#include "platform/keychain_credential_store.h"
#include "platform/logging.h"

#include <QMessageBox>

#include <cstdio>

namespace qm {

StartupState startUp()
{
    StartupState state;
    state.credentials = std::make_unique<CachedCredentialStore>(std::make_unique<KeychainCredentialStore>());
    // Needs the credentials made first. They live on the heap, so moving the StartupState does not
    // change their address.
    state.settingsFile = std::make_unique<SettingsFile>(SettingsFile::defaultPath(), *state.credentials);
    SettingsFile::Loaded loaded = state.settingsFile->load();
    state.settings = std::move(loaded.settings);
    if (!loaded.notice.isEmpty())
        state.notices << loaded.notice;
    return state;
}

void logStoreInUse(const SessionStore& store)
{
    qCInfo(lcApp).noquote() << "Session store:" << (store.isInMemory() ? QStringLiteral("in memory") : store.path());
}

void reportFatalStartupError(const QString& error)
{
    const QString message = QStringLiteral("Quillmoor cannot start: the session store could not be created (%1).").arg(error);
    // Printed first because the dialog blocks until it is closed.
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    QMessageBox::critical(nullptr, QStringLiteral("Quillmoor"), message);
}

} // namespace qm
