#pragma once

#include "platform/credential_store.h"

#include <chrono>

namespace QKeychain {
class Job;
}

namespace qm {

// The freedesktop Secret Service through QtKeychain. Items are stored under one service name,
// one per key; nothing ever falls back to a plain-text file.
//
// Each call waits for the service's answer in a local event loop that takes no user input, so
// timers and D-Bus traffic keep running; a call that gets no answer in time fails.
class KeychainCredentialStore final : public CredentialStore {
public:
    explicit KeychainCredentialStore(QString service = QStringLiteral("Quillmoor"),
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

    CredentialRead read(const QString& key) override;
    CredentialResult write(const QString& key, const QString& secret) override;
    CredentialResult remove(const QString& key) override;

private:
    struct Outcome {
        bool answered = false;
        int error = 0; // QKeychain::Error
        QString errorString;
        QString text; // the secret, for a read
    };
    // Starts `job` and waits for its answer. Takes ownership: a job that has not answered in time
    // deletes itself once it does.
    Outcome run(QKeychain::Job* job) const;
    // Logs and describes a failed call.
    static QString failure(const char* what, const Outcome& outcome);

    QString m_service;
    std::chrono::milliseconds m_timeout;
};

} // namespace qm
