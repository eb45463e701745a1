#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSGRendererInterface>

#include <optional>

class QQmlEngine;
class QQuickWindow;

namespace qm {

class FramePacing;

// Whether a scene graph on `api` draws its frames on the CPU: Qt Quick's software backend, or
// OpenGL whose GL_RENDERER names a software rasterizer (Mesa's llvmpipe, softpipe or swrast,
// SwiftShader).
bool drawsOnCpu(QSGRendererInterface::GraphicsApi api, QByteArrayView glRenderer);

// Whether the window should use Qt Quick's software renderer, given the GL_RENDERER an OpenGL
// context reports (none: no context could be made). Where OpenGL draws on the CPU, every frame
// redraws the whole window, while the software renderer redraws only what changed (an animation
// frame or a scrolled list costs a fraction of the window).
bool prefersSoftwareSceneGraph(const std::optional<QByteArray>& glRenderer);

// GL_RENDERER of a small OpenGL context made for the question; none when no context can be made.
// GUI thread, after the QGuiApplication exists.
std::optional<QByteArray> probeGlRenderer();

// Chooses Qt Quick's software renderer when OpenGL would draw on the CPU, unless the environment
// chose a backend (QT_QUICK_BACKEND, QSG_RHI_BACKEND). Call before the first window is made.
void chooseSceneGraph();

// Sets `pacing` from the renderer of `window` each time its scene graph comes up (read on the
// render thread, where the OpenGL context is current). `pacing` must outlive the window.
void followRenderer(QQuickWindow& window, FramePacing& pacing);

// Every window the engine creates from now on sets the engine's FramePacing from its renderer.
void followWindowRenderers(QQmlEngine& engine);

// The engine's FramePacing singleton (made when first asked).
FramePacing& framePacingOf(QQmlEngine& engine);

} // namespace qm
