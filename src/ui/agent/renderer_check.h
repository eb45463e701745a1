#pragma once

#include <QByteArrayView>
#include <QSGRendererInterface>

class QQmlEngine;
class QQuickWindow;

namespace qm {

class FramePacing;

// Whether a scene graph on `api` draws its frames on the CPU: Qt Quick's software backend, or
// OpenGL whose GL_RENDERER names a software rasterizer (Mesa's llvmpipe, softpipe or swrast,
// SwiftShader).
bool drawsOnCpu(QSGRendererInterface::GraphicsApi api, QByteArrayView glRenderer);

// Sets `pacing` from the renderer of `window` each time its scene graph comes up (read on the
// render thread, where the OpenGL context is current). `pacing` must outlive the window.
void followRenderer(QQuickWindow& window, FramePacing& pacing);

// Every window the engine creates from now on sets the engine's FramePacing from its renderer.
void followWindowRenderers(QQmlEngine& engine);

// The engine's FramePacing singleton (made when first asked).
FramePacing& framePacingOf(QQmlEngine& engine);

} // namespace qm
