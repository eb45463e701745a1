#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

namespace qm {

// Limits on images the panel takes in.
inline constexpr int kMaxAttachments = 4;
inline constexpr int kMaxImageSide = 1568;            // longer side of an image as sent
inline constexpr qint64 kMaxImagePixels = 50'000'000; // larger images are refused unread
inline constexpr qint64 kMaxImageFileBytes = 256LL * 1024 * 1024;

// Decodes image bytes of any format Qt reads; none for data that is not an image, is damaged or
// exceeds kMaxImagePixels. Safe on any thread.
std::optional<QImage> decodeImage(const QByteArray& data);
// The same for a file: only regular files of at most kMaxImageFileBytes are read (no folders,
// FIFOs or devices).
std::optional<QImage> decodeImageFile(const QString& path);

// The size an image is sent at: scaled so its longer side is at most kMaxImageSide, aspect kept,
// never enlarged.
QSize sendingSize(QSize size);
// The image redrawn at sendingSize(), or unchanged when it already fits.
QImage scaledForSending(const QImage& image);
// PNG bytes of an image; none when encoding fails.
std::optional<QByteArray> encodePng(const QImage& image);

// An image ready for the composer: the PNG bytes to send and a small square thumbnail.
struct PreparedImage {
    QByteArray png;
    QImage thumbnail;
};
// Scales, encodes and makes the thumbnail (`thumbnailSide` pixels, filled and cropped).
std::optional<PreparedImage> prepareAttachment(const QImage& image, int thumbnailSide = 96);

// An image decoded and scaled to fit within `bounds` (never enlarged), for showing.
std::optional<QImage> decodeForDisplay(const QByteArray& data, QSize bounds);

} // namespace qm
