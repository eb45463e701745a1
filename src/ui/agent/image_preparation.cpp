#include "ui/agent/image_preparation.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

// Allocation ceiling for one decode, in MiB: a 50-megapixel image at four bytes a pixel fits.
constexpr int kAllocationLimitMiB = 256;

std::optional<QImage> readImage(QIODevice* device)
{
    QImageReader reader(device);
    reader.setAllocationLimit(kAllocationLimitMiB);
    reader.setAutoTransform(true);
    const QSize announced = reader.size();
    if (announced.isValid() && qint64(announced.width()) * announced.height() > kMaxImagePixels)
        return std::nullopt;
    QImage image = reader.read();
    if (image.isNull() || qint64(image.width()) * image.height() > kMaxImagePixels)
        return std::nullopt;
    return image;
}

// Qt scales one-bit images into one-bit images with a black-and-white table, which turns a
// two-colour picture into noise; such images are widened to full colour before any scaling.
QImage scalable(const QImage& image)
{
    if (image.depth() != 1)
        return image;
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}

} // namespace

std::optional<QImage> decodeImage(const QByteArray& data)
{
    if (data.isEmpty())
        return std::nullopt;
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    return readImage(&buffer);
}

std::optional<QImage> decodeImageFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxImageFileBytes)
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return readImage(&file);
}

QSize sendingSize(QSize size)
{
    const int longer = std::max(size.width(), size.height());
    if (longer <= kMaxImageSide)
        return size;
    const double factor = double(kMaxImageSide) / double(longer);
    return {std::max(1, int(std::lround(size.width() * factor))), std::max(1, int(std::lround(size.height() * factor)))};
}

QImage scaledForSending(const QImage& image)
{
    const QSize target = sendingSize(image.size());
    if (target == image.size())
        return image;
    return scalable(image).scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::optional<QByteArray> encodePng(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return std::nullopt;
    return bytes;
}

std::optional<PreparedImage> prepareAttachment(const QImage& image, int thumbnailSide)
{
    auto png = encodePng(scaledForSending(image));
    if (!png)
        return std::nullopt;
    // The middle square first, then scaled: scaling a long strip to fill the square first would
    // make an image thousands of times its size (or none at all).
    const int side = std::min(image.width(), image.height());
    const QImage square = scalable(image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side));
    return PreparedImage{std::move(*png),
                         square.scaled(thumbnailSide, thumbnailSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)};
}

std::optional<QImage> decodeForDisplay(const QByteArray& data, QSize bounds)
{
    auto image = decodeImage(data);
    if (!image)
        return std::nullopt;
    if (bounds.isValid() && (image->width() > bounds.width() || image->height() > bounds.height()))
        return scalable(*image).scaled(bounds, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace qm
