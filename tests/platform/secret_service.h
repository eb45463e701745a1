#pragma once

#include "platform/keychain_credential_store.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace qmtest {

// A service name of its own per test, so parallel runs never share items.
inline QString uniqueKeychainService()
{
    return QStringLiteral("Quillmoor-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Empty when the Secret Service answers a write, otherwise why it did not. The test set-up
// (scripts/test.sh) runs every test under a private session bus with an unlocked gnome-keyring.
inline QString secretServiceProblem(const QString& service)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return QStringLiteral("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    qm::KeychainCredentialStore store(service);
    const qm::CredentialResult probe = store.write(QStringLiteral("probe"), QStringLiteral("probe"));
    if (!probe.ok)
        return probe.error;
    store.remove(QStringLiteral("probe"));
    return {};
}

inline bool runningInCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

} // namespace qmtest

// Skips the test when no Secret Service can be reached, except in CI, where that is a failure.
#define QM_REQUIRE_SECRET_SERVICE(service)                                                                        \
    do {                                                                                                          \
        const QString problem = qmtest::secretServiceProblem(service);                                            \
        if (!problem.isEmpty()) {                                                                                 \
            if (qmtest::runningInCi())                                                                            \
                FAIL() << "No Secret Service in CI: " << problem.toStdString();                                  \
            GTEST_SKIP() << "No Secret Service (" << problem.toStdString()                                       \
                         << "); run the tests through scripts/test.sh, which starts gnome-keyring-daemon";       \
        }                                                                                                         \
    } while (false)
