/*
 * Turns image sources into prepared attachments on the global thread pool and hands them back on
 * the GUI thread. Both load methods go through start(), which counts a pending job. The job
 * decodes and prepares its sources, then posts the result to deliver(), which lowers the count and
 * emits the signals.
 */
#include "ui/agent/image_loader.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace qm {

// What a job reports to; the loader owns it, a job holds it weakly, and it is only touched on
// the GUI thread.
struct ImageLoader::Sink {
    ImageLoader* loader;
};

namespace {

std::optional<QImage> decodeSource(const ImageSource& source)
{
    if (const auto* path = std::get_if<QString>(&source))
        return decodeImageFile(*path);
    if (const auto* data = std::get_if<QByteArray>(&source))
        return decodeImage(*data);
    const QImage& image = std::get<QImage>(source);
    // The other two sources are checked against the pixel limit while decoding; this one is
    // already decoded, so it is checked here. The 64-bit product matters: 50000 x 50000 would
    // overflow an int.
    if (image.isNull() || qint64(image.width()) * image.height() > kMaxImagePixels)
        return std::nullopt;
    return image;
}

} // namespace

ImageLoader::ImageLoader(QObject* parent)
    : QObject(parent)
    , m_sink(std::make_shared<Sink>(Sink{this}))
{
}

ImageLoader::~ImageLoader() = default;

void ImageLoader::loadEach(const QList<ImageSource>& sources, int wanted)
{
    if (wanted <= 0)
        return;
    auto stillWanted = std::make_shared<std::atomic<int>>(wanted);
    for (const ImageSource& source : sources)
        start({source}, 1, stillWanted);
}

void ImageLoader::loadInOrder(const QList<ImageSource>& sources, int wanted)
{
    if (!sources.isEmpty() && wanted > 0)
        start(sources, wanted);
}

void ImageLoader::start(QList<ImageSource> sources, int wanted, std::shared_ptr<std::atomic<int>> shared)
{
    ++m_pending;
    std::weak_ptr<Sink> sink = m_sink;
    QThreadPool::globalInstance()->start([sources = std::move(sources), wanted, shared = std::move(shared), sink]() {
        QList<PreparedImage> prepared;
        for (const ImageSource& source : sources) {
            if (prepared.size() >= wanted || (shared && shared->load() <= 0))
                break;
            if (auto image = decodeSource(source)) {
                if (auto ready = prepareAttachment(*image)) {
                    prepared.append(std::move(*ready));
                    if (shared)
                        --*shared;
                }
            }
        }
        // The application object receives the call because the loader may be gone by then. The
        // weak pointer is locked on the GUI thread, where the loader also lives, so it cannot die
        // between the check and deliver().
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [sink, prepared = std::move(prepared)] {
                if (auto alive = sink.lock())
                    alive->loader->deliver(prepared);
            },
            Qt::QueuedConnection);
    });
}

void ImageLoader::deliver(const QList<PreparedImage>& images)
{
    // Empty results are counted too, otherwise a broken image would keep idle() from ever coming.
    --m_pending;
    if (!images.isEmpty())
        emit loaded(images);
    if (m_pending == 0)
        emit idle();
}

} // namespace qm
