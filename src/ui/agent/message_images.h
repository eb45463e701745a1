#pragma once

#include <QByteArray>
#include <QHash>
#include <QQuickAsyncImageProvider>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace qm {

// The image data of the transcript's user messages, by key "<message id>/<position>", for the
// image provider. Data is shared, not copied.
//
// Threading: any thread; guarded by its mutex.
class MessageImageStore final {
public:
    void put(const QString& key, const QByteArray& data);
    QByteArray get(const QString& key) const;
    void remove(const QStringList& keys);

private:
    mutable std::mutex m_mutex;
    QHash<QString, QByteArray> m_data; // guarded by m_mutex
};

// Serves "image://<kProviderId>/<key>" from a MessageImageStore, decoding and scaling on the
// global thread pool. Data that does not decode (or is too large) gives an error, which the
// bubble answers by leaving the image out.
class MessageImageProvider final : public QQuickAsyncImageProvider {
public:
    static constexpr const char* kProviderId = "qmmessage";

    explicit MessageImageProvider(std::shared_ptr<MessageImageStore> store);
    QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

    const std::shared_ptr<MessageImageStore>& store() const { return m_store; }

private:
    std::shared_ptr<MessageImageStore> m_store;
};

} // namespace qm
