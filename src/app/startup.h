#pragma once

#include "model/app_settings.h"
#include "model/session_store.h"
#include "model/settings_file.h"
#include "platform/credential_store.h"

#include <QStringList>

#include <memory>

namespace qm {

// What the application starts with, made before the main window shows.
struct StartupState {
    std::unique_ptr<CredentialStore> credentials; // the Secret Service behind a cache
    std::unique_ptr<SettingsFile> settingsFile;   // uses `credentials`
    AppSettings settings;
    // None at first: the store is opened while the window shows (QuillmoorApp, StoreOpening).
    std::unique_ptr<SessionStore> store;
    QStringList notices; // for the user: a token not stored securely, ...
};

// Loads the settings. GUI thread, after the QApplication exists.
StartupState startUp();

// Logs which store the run uses.
void logStoreInUse(const SessionStore& store);

// Ends start-up with a message naming the error, on the standard error stream and in a dialog.
void reportFatalStartupError(const QString& error);

} // namespace qm
