/*
 * Turns stored image bytes into tightly packed RGB pixels of one common size. Each item goes
 * through decodeScaled(), which decodes, resizes and flattens it, and then toChatImage(), which
 * copies the pixels. An item that fails is logged and left out, so the result can be shorter than
 * the input and its indexes need not match.
 */
#include "backends/embedded/turn_images.h"

#include "platform/logging.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <cstring>

namespace qm {

namespace {

std::optional<QImage> decodeScaled(const QByteArray& data, QSize size, QString& error)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the orientation stored in the file's metadata, such as a photo taken sideways.
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        error = QStringLiteral("not an image format this computer can read");
        return std::nullopt;
    }
    // The aspect ratio is not kept: a 1024x256 picture is squeezed to 512x512 at the default size.
    reader.setScaledSize(size);
    QImage image = reader.read();
    if (image.isNull()) {
        error = reader.errorString();
        return std::nullopt;
    }
    // Orientation can swap the sides: for a requested 640x480, a picture turned by 90 degrees can
    // arrive as 480x640.
    if (image.size() != size)
        image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!image.hasAlphaChannel())
        return image.convertToFormat(QImage::Format_RGB888);
    // Transparent parts show as on a white page.
    QImage flat(size, QImage::Format_RGB888);
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    painter.end();
    return flat;
}

chat::ChatImage toChatImage(const QImage& rgb)
{
    chat::ChatImage image;
    image.width = rgb.width();
    image.height = rgb.height();
    const std::size_t rowBytes = std::size_t(image.width) * 3;
    image.rgb.resize(rowBytes * std::size_t(image.height));
    // QImage pads each line to a multiple of four bytes, so rows are copied one by one: at width 5
    // a line takes 16 bytes, of which 15 are pixels.
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.rgb.data() + rowBytes * std::size_t(y), rgb.constScanLine(y), rowBytes);
    return image;
}

} // namespace

std::vector<chat::ChatImage> decodeTurnImages(const QList<QByteArray>& imageData, QSize size)
{
    std::vector<chat::ChatImage> images;
    for (qsizetype i = 0; i < imageData.size(); ++i) {
        QString error;
        const std::optional<QImage> image = decodeScaled(imageData[i], size, error);
        if (!image) {
            qCWarning(lcEmbeddedBackend, "Image %lld of the turn (%lld bytes) was skipped: %s",
                      static_cast<long long>(i + 1), static_cast<long long>(imageData[i].size()),
                      qUtf8Printable(error));
            continue;
        }
        images.push_back(toChatImage(*image));
    }
    return images;
}

QString imagesNotReadNotice(qsizetype count)
{
    return count == 1 ? QStringLiteral("[The attached image was not read: this model cannot see images.]\n\n")
                      : QStringLiteral("[The %1 attached images were not read: this model cannot see images.]\n\n")
                            .arg(count);
}

} // namespace qm
