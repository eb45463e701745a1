// The running-reply animations in the real main window when its frames are drawn on the CPU (the
// software renderer here; Mesa's llvmpipe on a machine without a GPU): the "Thinking…" bar and
// the header's ring step together on the window's shared tick and stop ticking with the reply.
#include "app/main_window_fixture.h"
#include "backends/scripted_http_server.h"
#include "ui/agent/frame_pacing.h"
#include "ui/agent/renderer_check.h"

#include "agent/agent_session.h"

#include <QQuickItem>
#include <QSGRendererInterface>

#include <set>

namespace qmtest {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::ScriptedHttpServer;

class ReplyAnimationsWindowTest : public MainWindowFixture {
protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    QQuickItem* visibleItem(const QString& name) const
    {
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
            if (item->objectName() == name && item->isVisible())
                return item;
            for (QQuickItem* child : item->childItems()) {
                if (QQuickItem* found = walk(child))
                    return found;
            }
            return nullptr;
        };
        return walk(window->contentItem());
    }
};

TEST_F(ReplyAnimationsWindowTest, TheBarAndTheRingStepTogetherWhileAReplyWaits)
{
    // The reply is being thought about: the stream opens and nothing comes.
    ScriptedHttpServer server([](const RecordedRequest& request) {
        if (request.method == "GET")
            return Reply::status(200, R"({"object":"list","data":[{"id":"coder-test","object":"model"}]})");
        return Reply::eventStream().stall();
    });
    writeSettings(networkSettings());
    loadMainWindow();
    ASSERT_FALSE(HasFatalFailure());
    window->resize(1400, 900);
    discovery.send({DiscoveredBackend::make(DiscoveredBackend::Kind::lmStudio, QStringLiteral("127.0.0.1"), server.port(), true)});
    ASSERT_TRUE(waitFor([&] { return state->activeSession() != nullptr; }));
    qm::FramePacing& pacing = qm::framePacingOf(*engine);
    ASSERT_TRUE(waitFor([&] { return pacing.stepped(); })) << "the software renderer is found once the window draws";
    EXPECT_EQ(pacing.renderer(), QStringLiteral("Qt Quick software"));
    EXPECT_FALSE(pacing.isTicking()) << "nothing runs in an idle window";

    state->activeSession()->send(QStringLiteral("think"));
    ASSERT_TRUE(waitFor([&] { return visibleItem(QStringLiteral("workingBar")) && visibleItem(QStringLiteral("spinnerArc")); }));
    QQuickItem* bar = visibleItem(QStringLiteral("workingBar"));
    QQuickItem* ring = visibleItem(QStringLiteral("spinnerArc"));
    // Sampled far more often than the tick: both take several places, and always change together.
    std::set<qreal> barPlaces;
    std::set<qreal> ringAngles;
    int apart = 0;
    qreal lastX = bar->x();
    qreal lastAngle = ring->rotation();
    for (int sample = 0; sample < 60; ++sample) {
        serveEvents(std::chrono::milliseconds(20));
        const bool barMoved = bar->x() != lastX;
        const bool ringMoved = ring->rotation() != lastAngle;
        apart += barMoved != ringMoved ? 1 : 0;
        lastX = bar->x();
        lastAngle = ring->rotation();
        barPlaces.insert(lastX);
        ringAngles.insert(lastAngle);
    }
    EXPECT_GE(barPlaces.size(), 4u) << "the bar reads as moving";
    EXPECT_GE(ringAngles.size(), 4u) << "the ring reads as turning";
    EXPECT_LE(barPlaces.size(), 20u) << "1.2 s at eight steps a second";
    EXPECT_EQ(apart, 0) << "the bar and the ring share each frame";

    state->activeSession()->stop();
    ASSERT_TRUE(waitFor([&] { return !state->activeSession()->isBusy(); }));
    EXPECT_TRUE(waitFor([&] { return !pacing.isTicking(); })) << "the tick ends with the reply";
}

} // namespace
} // namespace qmtest
