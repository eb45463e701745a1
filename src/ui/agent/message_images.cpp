/*
 * Keeps message image bytes behind a mutex and serves them to Qt Quick asynchronously. A request
 * fetches the bytes by key and creates a DecodeResponse, which starts a DecodeJob on the global
 * pool. The job's signal carries the image back to the response, which stores it and emits
 * finished().
 */
#include "ui/agent/message_images.h"

#include "ui/agent/image_preparation.h"

#include <QQuickTextureFactory>
#include <QThreadPool>

namespace qm {

void MessageImageStore::put(const QString& key, const QByteArray& data)
{
    std::lock_guard lock(m_mutex);
    m_data.insert(key, data);
}

QByteArray MessageImageStore::get(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    // An unknown key gives an empty array, which fails to decode, so the request ends with an
    // error instead of waiting forever.
    return m_data.value(key);
}

void MessageImageStore::remove(const QStringList& keys)
{
    std::lock_guard lock(m_mutex);
    for (const QString& key : keys)
        m_data.remove(key);
}

namespace {

// Decodes on a pool thread and reports through a queued signal, so a response that the engine
// has already dropped is never touched.
class DecodeJob final : public QObject, public QRunnable {
    Q_OBJECT

public:
    DecodeJob(QByteArray data, QSize bounds)
        : m_data(std::move(data))
        , m_bounds(bounds)
    {
    }

    void run() override
    {
        auto image = decodeForDisplay(m_data, m_bounds);
        // A null image stands for failure; the signal is sent either way because the response
        // finishes only on it.
        emit done(image ? *image : QImage());
    }

signals:
    void done(const QImage& image);

private:
    QByteArray m_data;
    QSize m_bounds;
};

class DecodeResponse final : public QQuickImageResponse {
public:
    DecodeResponse(QByteArray data, QSize bounds)
    {
        auto* job = new DecodeJob(std::move(data), bounds);
        job->setAutoDelete(true);
        // Connected before the job starts, or a quick job could emit done() unheard. With the
        // response as context, the lambda runs on the response's thread and is dropped once the
        // response is destroyed.
        connect(job, &DecodeJob::done, this, [this](const QImage& image) {
            m_image = image;
            if (image.isNull())
                m_error = QStringLiteral("The image could not be read.");
            emit finished();
        });
        QThreadPool::globalInstance()->start(job);
    }

    QQuickTextureFactory* textureFactory() const override
    {
        return QQuickTextureFactory::textureFactoryForImage(m_image);
    }
    QString errorString() const override { return m_error; }

private:
    QImage m_image;
    QString m_error;
};

} // namespace

MessageImageProvider::MessageImageProvider(std::shared_ptr<MessageImageStore> store)
    : m_store(std::move(store))
{
}

QQuickImageResponse* MessageImageProvider::requestImageResponse(const QString& id, const QSize& requestedSize)
{
    return new DecodeResponse(m_store->get(id), requestedSize);
}

} // namespace qm

#include "message_images.moc"
