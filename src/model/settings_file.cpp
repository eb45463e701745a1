/*
 * Loads and saves the application settings, with the access token kept in the credential store and
 * the rest in a JSON file. load() joins the two, and moves a token found in the file to the
 * credential store. save() starts the credential change, which reports later through a callback,
 * and writes the file without waiting for it. The callbacks share a small token state with the
 * object, which counts the changes under way and remembers whether the last write failed.
 */
#include "model/settings_file.h"

#include "platform/app_paths.h"
#include "platform/atomic_file_write.h"
#include "platform/credential_store.h"
#include "platform/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qm {

namespace {

const QString kTokenKey = QStringLiteral("manualBackendAuthToken");
// A settings file is a few hundred bytes; anything far larger is not one.
constexpr qint64 kMaxFileSize = 1 << 20;

std::optional<QByteArray> readSettingsFile(const QString& path)
{
    const QFileInfo info(path);
    // A missing file is normal on a first run and is passed over without a warning, unlike the
    // cases below.
    if (!info.exists())
        return std::nullopt;
    // Only a regular file: a FIFO or device would block or never end.
    if (!info.isFile() || info.size() > kMaxFileSize) {
        qCWarning(lcSettings) << "Ignoring" << path << "(not a regular settings file)";
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcSettings) << "Cannot read" << path << ":" << file.errorString();
        return std::nullopt;
    }
    // The size was checked before opening, so the read has its own bound: at most 1048577 bytes,
    // even if the file has grown since.
    return file.read(kMaxFileSize + 1);
}

QString tokenNotice(const QString& error)
{
    return QStringLiteral("The access token for the model server could not be stored securely (%1). It is kept "
                          "for this run only.")
        .arg(error);
}

} // namespace

QString SettingsFile::defaultPath()
{
    return AppPaths::dataPath(QStringLiteral("settings.json"));
}

std::optional<AppSettings> SettingsFile::readStored(const QString& path)
{
    const auto bytes = readSettingsFile(path);
    return bytes ? AppSettings::fromFileJson(*bytes) : std::nullopt;
}

SettingsFile::SettingsFile(QString path, CredentialStore& credentials)
    : m_path(std::move(path))
    , m_credentials(credentials)
{
}

SettingsFile::Loaded SettingsFile::load()
{
    const auto bytes = readSettingsFile(m_path);
    if (!bytes)
        return {};
    auto decoded = AppSettings::fromFileJson(*bytes);
    if (!decoded) {
        qCWarning(lcSettings) << "The settings file" << m_path << "is invalid; using the default settings";
        return {};
    }
    AppSettings settings = std::move(*decoded);

    if (settings.manualBackendAuthToken) {
        // An older file still holds the token: move it, and drop it from the file only once stored.
        const CredentialResult stored = m_credentials.write(kTokenKey, *settings.manualBackendAuthToken);
        if (!stored.ok) {
            // Marked as failed so that a later save() failing the same way does not repeat the
            // notice returned here. The file is left as it is and still holds the token.
            m_token->storeFailed = true;
            return {settings, tokenNotice(stored.error)};
        }
        if (save(settings))
            qCWarning(lcSettings) << "The token is stored, but the settings file still holds it";
        return {settings, {}};
    }

    const CredentialRead token = m_credentials.read(kTokenKey);
    // Remembered so that save() can tell a token that is missing because reading failed from one
    // that was cleared, and does not remove the stored one.
    m_tokenUnread = !token.ok;
    if (token.ok)
        settings.manualBackendAuthToken = token.secret;
    else
        qCWarning(lcSettings).noquote() << "The access token could not be read:" << token.error;
    return {settings, {}};
}

void SettingsFile::setNoticeHandler(std::function<void(const QString&)> handler)
{
    m_token->notice = std::move(handler);
}

std::optional<QString> SettingsFile::save(const AppSettings& settings)
{
    if (m_path.isEmpty()) {
        qCWarning(lcSettings) << "No data folder; the settings are not saved";
        return QStringLiteral("there is no data folder to keep them in");
    }
    QDir().mkpath(QFileInfo(m_path).absolutePath());

    // The callbacks hold the state weakly, so one that arrives after this object is gone finds
    // nothing and does not touch it.
    const std::weak_ptr<TokenState> token = m_token;
    if (settings.manualBackendAuthToken) {
        // Counted before the write is started, so the callback cannot lower the count first.
        ++m_token->pending;
        // The new token replaces the unread one, so clearing it in a later save may remove it from
        // the credential store.
        m_tokenUnread = false;
        m_credentials.startWrite(kTokenKey, *settings.manualBackendAuthToken, [token](const CredentialResult& stored) {
            const auto state = token.lock();
            if (!state)
                return;
            --state->pending;
            // Tests the previous outcome, so it must come before the assignment below. Failed,
            // failed, stored, failed gives a notice for the first and the last.
            if (!stored.ok && !state->storeFailed && state->notice)
                state->notice(tokenNotice(stored.error));
            state->storeFailed = !stored.ok;
        });
    } else if (!m_tokenUnread) { // a token that could not be read at load was not cleared by the user
        ++m_token->pending;
        m_credentials.startRemove(kTokenKey, [token](const CredentialResult& removed) {
            if (const auto state = token.lock())
                --state->pending;
            if (!removed.ok)
                qCWarning(lcSettings).noquote() << "The stored access token could not be removed:" << removed.error;
        });
    }

    // The returned reason concerns the file alone; a token failure reaches the user through the
    // notice handler.
    const std::optional<QString> reason = writeFileAtomically(m_path, settings.toFileJson());
    if (reason)
        qCWarning(lcSettings).noquote() << "Cannot write" << m_path << ":" << *reason;
    return reason;
}

} // namespace qm
