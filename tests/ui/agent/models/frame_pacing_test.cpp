/*
 * Checks which renderers count as drawing on the CPU, and how animation phases advance on a shared
 * tick. A phase takes the tick from its FramePacing while it runs and releases it when stopped or
 * destroyed, so the pacing ticks only as long as some phase needs it. The phase tests run in real
 * time: they start phases, serve events until enough changes have arrived, then compare values
 * between 0 and 1.
 */
#include "ui/agent/frame_pacing.h"
#include "ui/agent/renderer_check.h"
#include "ui/agent/stepped_phase.h"

#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace qm {
namespace {

using std::chrono::milliseconds;

// Serves events for a number of pacing steps.
void serveSteps(int steps)
{
    // The condition is never met, so the wait lasts its full time and any tick still active gets
    // the chance to fire.
    qmtest::waitFor([] { return false; }, milliseconds(steps * FramePacing::kStepMilliseconds));
}

using Api = QSGRendererInterface::GraphicsApi;

// Names are matched anywhere in the string and regardless of case. "LLVM" alone must not match,
// since the AMD hardware driver names its LLVM version too.
TEST(RendererCheckTest, SoftwareRasterizersAndTheSoftwareBackendDrawOnTheCpu)
{
    const struct {
        Api api;
        const char* glRenderer;
        bool cpu;
    } cases[] = {
        {Api::OpenGL, "llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {Api::OpenGL, "Gallium 0.4 on softpipe", true},
        {Api::OpenGL, "Mesa DRI swrast", true},
        {Api::OpenGL, "Software Rasterizer", true},
        {Api::OpenGL, "Google SwiftShader", true},
        {Api::OpenGL, "LLVMPIPE", true},
        {Api::OpenGL, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {Api::OpenGL, "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {Api::OpenGL, "NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {Api::OpenGL, "virgl", false},
        {Api::OpenGL, "", false},
        {Api::Software, "", true},
        {Api::Vulkan, "llvmpipe", false}, // no GL_RENDERER there: only an OpenGL name counts
        {Api::Null, "", false},
    };
    for (const auto& each : cases)
        EXPECT_EQ(drawsOnCpu(each.api, each.glRenderer), each.cpu) << int(each.api) << " " << each.glRenderer;
}

TEST(RendererCheckTest, TheSoftwareRendererIsChosenWhereOpenGlDrawsOnTheCpuOrIsMissing)
{
    const struct {
        // No value and an empty value differ: the first means OpenGL is missing and selects
        // software, the second does not.
        std::optional<QByteArray> glRenderer;
        bool software;
    } cases[] = {
        {QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)"), true},
        {QByteArray("softpipe"), true},
        {std::nullopt, true}, // no OpenGL at all: the software renderer still draws
        {QByteArray(), false}, // a context that names no renderer is taken as it is
        {QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"), false},
        {QByteArray("NVIDIA GeForce RTX 3060/PCIe/SSE2"), false},
    };
    for (const auto& each : cases)
        EXPECT_EQ(prefersSoftwareSceneGraph(each.glRenderer), each.software) << each.glRenderer.value_or("(none)").constData();
}

// The phase is returned stopped and refers to the caller's pacing. Tests declare the pacing first,
// so that it is destroyed after the phase unless they end it on purpose.
std::unique_ptr<SteppedPhase> phaseOn(FramePacing& pacing, int period, QEasingCurve::Type easing = QEasingCurve::Linear)
{
    auto phase = std::make_unique<SteppedPhase>();
    phase->setPacing(&pacing);
    phase->setPeriod(period);
    phase->setEasing(QEasingCurve(easing));
    return phase;
}

TEST(SteppedPhaseTest, AdvancesOnTheTicksAndStartsAgainFromZero)
{
    FramePacing pacing;
    auto phase = phaseOn(pacing, 400);
    int changes = 0;
    QObject::connect(phase.get(), &SteppedPhase::phaseChanged, [&] { ++changes; });
    phase->setRunning(true);
    // Starting alone does not move the phase; only a later tick does.
    EXPECT_EQ(phase->phase(), 0);
    EXPECT_TRUE(pacing.isTicking());
    ASSERT_TRUE(qmtest::waitFor([&] { return changes >= 3; }, milliseconds(5000))) << "the phase never moved";
    EXPECT_GT(phase->phase(), 0);
    EXPECT_LT(phase->phase(), 1);

    phase->setRunning(false);
    EXPECT_FALSE(pacing.isTicking()) << "nothing runs, so nothing wakes the window";
    const qreal stopped = phase->phase();
    // Three steps give a tick left running by mistake time to move the phase before the
    // comparison.
    serveSteps(3);
    EXPECT_EQ(phase->phase(), stopped) << "a stopped phase holds still";

    phase->setRunning(true);
    EXPECT_EQ(phase->phase(), 0) << "a phase shown again starts from 0";
}

TEST(SteppedPhaseTest, FollowsItsEasingOverThePeriod)
{
    FramePacing pacing;
    // Ease in: the first ticks of a long period stay near 0, well below the linear progress.
    auto eased = phaseOn(pacing, 60000, QEasingCurve::InQuad);
    auto linear = phaseOn(pacing, 60000);
    eased->setRunning(true);
    linear->setRunning(true);
    ASSERT_TRUE(qmtest::waitFor([&] { return linear->phase() > 0; }, milliseconds(5000)));
    EXPECT_LT(eased->phase(), linear->phase());
    // InQuad squares the linear progress: 0.5 becomes 0.25. Between 0 and 1 a square is smaller
    // than its root, which is why the strict comparison above holds from the first move on.
    EXPECT_NEAR(eased->phase(), linear->phase() * linear->phase(), 0.001);
}

TEST(SteppedPhaseTest, PhasesShareOneTickAndLetItGoWhenTheyEnd)
{
    FramePacing pacing;
    auto bar = phaseOn(pacing, 1100);
    auto ring = phaseOn(pacing, 800);
    bar->setRunning(true);
    ring->setRunning(true);
    int barMoves = 0;
    int ringMovesWithoutBar = 0;
    QObject::connect(bar.get(), &SteppedPhase::phaseChanged, [&] { ++barMoves; });
    // Both move in the same tick: the ring never moves between two moves of the bar.
    int lastBarMoves = -1;
    // Each ring move notes the bar's count. Finding the same count again means the ring moved
    // twice without the bar. Starting at -1 keeps the first ring move from counting, as the bar's
    // count is never negative.
    QObject::connect(ring.get(), &SteppedPhase::phaseChanged, [&] {
        if (lastBarMoves == barMoves)
            ++ringMovesWithoutBar;
        lastBarMoves = barMoves;
    });
    ASSERT_TRUE(qmtest::waitFor([&] { return barMoves >= 3; })) << "the bar never moved";
    EXPECT_EQ(ringMovesWithoutBar, 0);

    bar->setRunning(false);
    EXPECT_TRUE(pacing.isTicking()) << "the ring still runs";
    ring.reset(); // a running phase that goes away lets go of the tick too
    EXPECT_FALSE(pacing.isTicking());
}

TEST(SteppedPhaseTest, APhaseWhosePacingIsGoneStaysStill)
{
    auto pacing = std::make_unique<FramePacing>();
    auto phase = phaseOn(*pacing, 400);
    phase->setRunning(true);
    // The pacing goes away under a running phase. No events were served since the start, so the
    // phase is still at 0 and must stay there without touching the destroyed object.
    pacing.reset();
    serveSteps(2);
    EXPECT_EQ(phase->phase(), 0);
    phase->setRunning(false); // no pacing left to release
    phase->setRunning(true);
    EXPECT_EQ(phase->phase(), 0);
}

} // namespace
} // namespace qm
