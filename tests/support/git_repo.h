#pragma once

#include <QString>
#include <QStringList>

namespace qmtest {

// Runs git in a folder with a fixed identity and no system or user configuration; true when it
// exits with status 0.
bool runGit(const QString& folder, const QStringList& args);

// Makes `folder` a repository on branch `branch` with one commit of the files already there
// (or of an empty tree when there are none); true on success.
bool makeGitRepository(const QString& folder, const QString& branch = QStringLiteral("main"));

} // namespace qmtest
