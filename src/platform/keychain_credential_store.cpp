#include "platform/keychain_credential_store.h"

#include "platform/logging.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <memory>

namespace qm {

KeychainCredentialStore::KeychainCredentialStore(QString service, std::chrono::milliseconds timeout)
    : m_service(std::move(service))
    , m_timeout(timeout)
{
}

namespace {

// Without a session bus the Secret Service cannot answer; asking would only wait for the timeout.
bool sessionBusExpected()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

} // namespace

KeychainCredentialStore::Outcome KeychainCredentialStore::run(QKeychain::Job* rawJob) const
{
    std::unique_ptr<QKeychain::Job> job(rawJob);
    if (!sessionBusExpected())
        return {false, QKeychain::NoBackendAvailable, QStringLiteral("no D-Bus session bus is running"), {}};
    job->setAutoDelete(false);
    job->setInsecureFallback(false);

    QEventLoop loop;
    bool answered = false;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&] {
        answered = true;
        loop.quit();
    });
    QTimer::singleShot(m_timeout, &loop, &QEventLoop::quit);
    job->start();
    if (!answered)
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    if (!answered) {
        QObject::disconnect(job.get(), nullptr, &loop, nullptr);
        job->setAutoDelete(true);
        job.release(); // deletes itself when it finishes
        return {false, QKeychain::OtherError, QStringLiteral("the Secret Service did not answer"), {}};
    }
    Outcome outcome{true, job->error(), job->errorString(), {}};
    if (const auto* read = qobject_cast<const QKeychain::ReadPasswordJob*>(job.get()))
        outcome.text = read->textData();
    return outcome;
}

QString KeychainCredentialStore::failure(const char* what, const Outcome& outcome)
{
    qCWarning(lcSettings).noquote() << what << "the Secret Service failed:" << outcome.errorString;
    return outcome.errorString;
}

CredentialRead KeychainCredentialStore::read(const QString& key)
{
    auto* job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(key);
    const Outcome outcome = run(job);
    if (outcome.answered && outcome.error == QKeychain::NoError)
        return {true, outcome.text, {}};
    if (outcome.answered && outcome.error == QKeychain::EntryNotFound)
        return {true, std::nullopt, {}};
    return {false, std::nullopt, failure("Reading from", outcome)};
}

CredentialResult KeychainCredentialStore::write(const QString& key, const QString& secret)
{
    auto* job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(key);
    job->setTextData(secret);
    const Outcome outcome = run(job);
    if (outcome.answered && outcome.error == QKeychain::NoError)
        return {true, {}};
    return {false, failure("Writing to", outcome)};
}

CredentialResult KeychainCredentialStore::remove(const QString& key)
{
    auto* job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(key);
    const Outcome outcome = run(job);
    if (outcome.answered && (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound))
        return {true, {}};
    return {false, failure("Removing from", outcome)};
}

} // namespace qm
