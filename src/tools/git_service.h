#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace qm {

// The project's git facts.
class GitServicing {
public:
    virtual ~GitServicing() = default;

    // The checked-out branch of the project folder; none outside a repository, on a detached
    // head, in a repository without commits, or when git cannot run. Blocks while git runs:
    // call it from a worker thread, never the GUI thread. Thread-safe.
    virtual std::optional<QString> currentBranch() const = 0;
};

// Asks "git rev-parse --abbrev-ref HEAD" (through /usr/bin/env) in the project folder. Only
// standard output of a run that exits with status 0 counts, so a warning or a translated error
// is never taken for a branch. A value type; copies are independent.
class GitServiceImpl final : public GitServicing {
public:
    explicit GitServiceImpl(QString projectRoot);

    std::optional<QString> currentBranch() const override;

    const QString& projectRoot() const { return m_projectRoot; }

    // Runs /usr/bin/env with args in the project folder; standard output when the child starts
    // and exits with status 0 within the time limit, none otherwise (invalid UTF-8 gives "").
    std::optional<QString> run(const QStringList& args) const;

private:
    QString m_projectRoot;
};

} // namespace qm
