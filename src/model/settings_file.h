#pragma once

#include "model/app_settings.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qm {

class CredentialStore;

// The settings file ("Quillmoor/settings.json" under the XDG data folder) together with the
// credential store that holds the access token.
//
// Threading: GUI thread only (the credential store is used from there).
class SettingsFile final {
public:
    // Where the settings live; empty when there is no data folder.
    static QString defaultPath();

    // The settings stored at `path`, decoded on their own (no credential store, no rewrite); none
    // when the file is missing, unreadable or invalid. Any thread.
    static std::optional<AppSettings> readStored(const QString& path);

    // `credentials` must outlive this object.
    SettingsFile(QString path, CredentialStore& credentials);

    struct Loaded {
        AppSettings settings;
        QString notice; // for the user: the token could not be stored securely; usually empty
    };

    // The stored settings, or the defaults as a whole when the file is missing, unreadable or
    // invalid in any member. The token comes from the credential store; a token still in an old
    // file is moved there, and the file is rewritten without it only once the store confirmed
    // the write. Without a credential store such a token is kept for this run only.
    Loaded load();

    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    // Writes the whole value atomically, never with the token, which goes to the credential
    // store (or is removed from it when none, unless the stored one could not be read at load).
    // The file is written before this returns; the credential store answers later (it may ask
    // the user to unlock a keyring first), so the caller never waits for it. A failed write
    // leaves the previous file in place and returns its reason for the user (none once written);
    // the first time the token could not be stored, the notice handler gets a notice for the user.
    std::optional<QString> save(const AppSettings& settings);

    // Receives notices for the user from later answers of the credential store.
    void setNoticeHandler(std::function<void(const QString&)> handler);
    // Whether the credential store has not yet answered every token change of `save`.
    bool tokenPending() const { return m_token->pending > 0; }

private:
    // What later answers of the credential store update; they find it gone with this object.
    struct TokenState {
        bool storeFailed = false;
        int pending = 0;
        std::function<void(const QString&)> notice;
    };

    QString m_path;
    CredentialStore& m_credentials;
    std::shared_ptr<TokenState> m_token = std::make_shared<TokenState>(); // GUI thread
    bool m_tokenUnread = false; // the credential store could not be read at load; GUI thread
};

} // namespace qm
