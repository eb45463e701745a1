#include "ui/workspace/background.h"

#include "support/wait.h"

#include <QFuture>

#include <gtest/gtest.h>

#include <stdexcept>

namespace qmtest {
namespace {

using namespace qm;

// Work that ended before the caller attached its handler is the case a loaded machine makes
// common: the handler must still wait for the event loop, so the caller can first store what the
// result belongs to.
TEST(ThenLaterTest, AResultAlreadyThereComesFromTheEventLoopNotFromTheCall)
{
    QObject context;
    QList<int> taken;
    thenLater(QtFuture::makeReadyFuture(7), &context, [&](int value) { taken << value; });
    EXPECT_TRUE(taken.isEmpty()) << "handed over inside the call";
    ASSERT_TRUE(waitFor([&] { return !taken.isEmpty(); }));
    EXPECT_EQ(taken, QList<int>{7});

    QThreadPool pool;
    thenLater(runInBackground(pool, [] { return 8; }), &context, [&](int value) { taken << value; });
    ASSERT_TRUE(waitFor([&] { return taken.size() == 2; }));
    EXPECT_EQ(taken, (QList<int>{7, 8}));
}

TEST(ThenLaterTest, AFailureReachesOnFailedAndNeverTheHandler)
{
    QObject context;
    QThreadPool pool;
    bool taken = false;
    QString failure;
    thenLater(runInBackground(pool, []() -> int { throw std::runtime_error("unreadable"); }), &context,
              [&](int) { taken = true; })
        .onFailed(&context, [&](const std::exception& error) { failure = QString::fromUtf8(error.what()); });
    ASSERT_TRUE(waitFor([&] { return !failure.isEmpty(); }));
    EXPECT_EQ(failure, QStringLiteral("unreadable"));
    EXPECT_FALSE(taken);
}

TEST(ThenLaterTest, NothingIsHandedToAContextThatIsGone)
{
    bool taken = false;
    {
        QObject context;
        thenLater(QtFuture::makeReadyFuture(1), &context, [&](int) { taken = true; });
    }
    QObject marker;
    bool served = false;
    QMetaObject::invokeMethod(&marker, [&] { served = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(waitFor([&] { return served; }));
    EXPECT_FALSE(taken);
}

} // namespace
} // namespace qmtest
