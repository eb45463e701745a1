/*
 * Checks which branch GitServiceImpl reports for real repositories made with the git executable.
 * The fixture gives each of its tests a repository without commits, and commit() adds the first
 * one where a case needs it. Anything that is not a checked-out branch with a commit must come
 * back as nullopt.
 */
#include "support/temp_dir.h"

#include "tools/git_service.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

namespace qm {
namespace {

// Runs git in a folder with a fixed identity; true on success.
bool git(const QString& folder, const QStringList& args)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("GIT_AUTHOR_NAME", "Test");
    env.insert("GIT_AUTHOR_EMAIL", "test@example.invalid");
    env.insert("GIT_COMMITTER_NAME", "Test");
    env.insert("GIT_COMMITTER_EMAIL", "test@example.invalid");
    env.insert("GIT_CONFIG_NOSYSTEM", "1");
    env.insert("HOME", folder);
    process.setProcessEnvironment(env);
    process.start("git", args);
    // False as well when git cannot be started, so a machine without git fails in SetUp().
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

class GitServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(git(m_dir.path(), {"init", "-q", "-b", "main"}));
    }

    // A failed ASSERT in here leaves only this function; the calling test carries on with its
    // failure recorded.
    void commit()
    {
        m_dir.write("file.txt", "x");
        ASSERT_TRUE(git(m_dir.path(), {"add", "file.txt"}));
        ASSERT_TRUE(git(m_dir.path(), {"commit", "-q", "-m", "first"}));
    }

    qmtest::TempDir m_dir;
};

TEST_F(GitServiceTest, BranchOfACheckedOutBranch)
{
    commit();
    // A new service is made for each question, so these checks say nothing about one object
    // noticing a later checkout.
    EXPECT_EQ(GitServiceImpl(m_dir.path()).currentBranch(), QString("main"));
    ASSERT_TRUE(git(m_dir.path(), {"checkout", "-q", "-b", "feature/x"}));
    EXPECT_EQ(GitServiceImpl(m_dir.path()).currentBranch(), QString("feature/x"));
    // From a subfolder too.
    QDir(m_dir.path()).mkpath("sub");
    EXPECT_EQ(GitServiceImpl(m_dir.path() + "/sub").currentBranch(), QString("feature/x"));
}

TEST_F(GitServiceTest, FreshRepositoryHasNoBranchYet)
{
    // git prints "HEAD" and then fails; neither is taken for a branch.
    EXPECT_EQ(GitServiceImpl(m_dir.path()).currentBranch(), std::nullopt);
}

TEST_F(GitServiceTest, DetachedHeadHasNoBranch)
{
    commit();
    // HEAD now names the commit itself, although main still exists and points to the same one.
    ASSERT_TRUE(git(m_dir.path(), {"checkout", "-q", "--detach"}));
    EXPECT_EQ(GitServiceImpl(m_dir.path()).currentBranch(), std::nullopt);
}

TEST(GitServiceOutsideTest, FolderOutsideGitAndMissingFolder)
{
    qmtest::TempDir dir;
    // Keep git from finding a repository above the temporary folder.
    qputenv("GIT_CEILING_DIRECTORIES", QFileInfo(dir.path()).absolutePath().toUtf8());
    EXPECT_EQ(GitServiceImpl(dir.path()).currentBranch(), std::nullopt);
    // A working folder that does not exist must give the same answer as one outside git.
    EXPECT_EQ(GitServiceImpl(dir.path() + "/missing").currentBranch(), std::nullopt);
    // The variable belongs to the whole process and is inherited by every git started later, so it
    // must not outlast this test.
    qunsetenv("GIT_CEILING_DIRECTORIES");
}

} // namespace
} // namespace qm
