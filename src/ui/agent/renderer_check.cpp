/*
 * Finds out whether frames are drawn on the CPU and adapts to it at two moments. Before any window
 * exists, chooseSceneGraph() probes OpenGL with a throwaway context and may switch Qt Quick to its
 * software renderer, a choice Qt accepts only before the first window. Later,
 * followWindowRenderers() watches the windows the engine creates, reads the renderer each one
 * really got and passes it to the engine's FramePacing.
 */
#include "ui/agent/renderer_check.h"

#include "platform/logging.h"
#include "ui/agent/frame_pacing.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <array>

namespace qm {

namespace {

QString apiName(QSGRendererInterface::GraphicsApi api)
{
    switch (api) {
    case QSGRendererInterface::Software:
        return QStringLiteral("Qt Quick software");
    case QSGRendererInterface::OpenGL:
        return QStringLiteral("OpenGL");
    case QSGRendererInterface::Vulkan:
        return QStringLiteral("Vulkan");
    default:
        return QStringLiteral("graphics API %1").arg(int(api));
    }
}

// GL_RENDERER of the context current on this thread; empty without one.
QByteArray currentGlRenderer()
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context)
        return {};
    // glGetString() returns null on an error, which becomes an empty array here. Otherwise the
    // text is copied, so it outlives the context.
    return QByteArray(reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER)));
}

} // namespace

bool drawsOnCpu(QSGRendererInterface::GraphicsApi api, QByteArrayView glRenderer)
{
    if (api == QSGRendererInterface::Software)
        return true;
    if (api != QSGRendererInterface::OpenGL)
        return false;
    static constexpr std::array<QByteArrayView, 5> kSoftwareRasterizers{"llvmpipe", "softpipe", "swrast",
                                                                        "software rasterizer", "swiftshader"};
    // The table is in lower case, so a renderer calling itself "SwiftShader" matches only after
    // this.
    const QByteArray lower = glRenderer.toByteArray().toLower();
    for (const QByteArrayView name : kSoftwareRasterizers) {
        if (lower.contains(name))
            return true;
    }
    return false;
}

bool prefersSoftwareSceneGraph(const std::optional<QByteArray>& glRenderer)
{
    // Having no context counts as CPU drawing. An empty name from a working context matches no
    // rasterizer, so OpenGL stays.
    return !glRenderer || drawsOnCpu(QSGRendererInterface::OpenGL, *glRenderer);
}

std::optional<QByteArray> probeGlRenderer()
{
    // Qt wants offscreen surfaces created on the GUI thread, so the probe belongs there. Declared
    // before the context, the surface is also destroyed after it.
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface))
        return std::nullopt;
    QByteArray renderer = currentGlRenderer();
    context.doneCurrent();
    return renderer;
}

void chooseSceneGraph()
{
    // A backend chosen through the environment wins; only the presence of the variable counts, not
    // its value.
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    // The probe says something about OpenGL only, so any other API is left as it is.
    if (QQuickWindow::graphicsApi() != QSGRendererInterface::OpenGL)
        return;
    const std::optional<QByteArray> renderer = probeGlRenderer();
    if (!prefersSoftwareSceneGraph(renderer))
        return;
    qCInfo(lcApp).noquote() << (renderer ? QStringLiteral("OpenGL draws on the CPU here (%1):").arg(QString::fromUtf8(*renderer))
                                         : QStringLiteral("No OpenGL context could be made:"))
                            << "the windows use Qt Quick's software renderer";
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

void followRenderer(QQuickWindow& window, FramePacing& pacing)
{
    QQuickWindow* const watched = &window;
    FramePacing* const target = &pacing;
    // On the render thread with the context current (the GUI thread for the basic loop).
    QObject::connect(
        watched, &QQuickWindow::sceneGraphInitialized, target,
        [watched, target] {
            // The OpenGL name can be read only here, with the context current. The pacing object
            // belongs to another thread when rendering is threaded, so the results are copied into
            // a queued call.
            const QSGRendererInterface::GraphicsApi api = watched->rendererInterface()->graphicsApi();
            const QByteArray glRenderer = api == QSGRendererInterface::OpenGL ? currentGlRenderer() : QByteArray();
            const bool cpu = drawsOnCpu(api, glRenderer);
            const QString name = glRenderer.isEmpty() ? apiName(api) : QString::fromUtf8(glRenderer);
            QMetaObject::invokeMethod(target, [target, name, cpu] {
                // Logs only when something changed: a second window with the same renderer stays
                // silent.
                if (cpu && (!target->stepped() || target->renderer() != name))
                    qCInfo(lcApp) << "Frames are drawn on the CPU by" << name << "- looping animations step"
                                  << 1000 / FramePacing::kStepMilliseconds << "times a second";
                target->setRenderer(name, cpu);
            }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

void followWindowRenderers(QQmlEngine& engine)
{
    auto* applicationEngine = qobject_cast<QQmlApplicationEngine*>(&engine);
    if (!applicationEngine)
        return;
    // Objects created before this connection are missed, so it has to be made before the engine
    // loads its windows.
    QObject::connect(applicationEngine, &QQmlApplicationEngine::objectCreated, applicationEngine,
                     [applicationEngine](QObject* object, const QUrl&) {
                         // The object is null when loading failed; the cast then gives null and
                         // nothing is followed.
                         if (auto* window = qobject_cast<QQuickWindow*>(object))
                             followRenderer(*window, framePacingOf(*applicationEngine));
                     });
}

FramePacing& framePacingOf(QQmlEngine& engine)
{
    // The type must be registered by now, since an unknown one gives -1. The engine creates the
    // singleton on first use and returns the same instance afterwards.
    const int typeId = qmlTypeId("Quillmoor", 1, 0, "FramePacing");
    Q_ASSERT(typeId >= 0);
    return *engine.singletonInstance<FramePacing*>(typeId);
}

} // namespace qm
