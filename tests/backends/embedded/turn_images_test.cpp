#include "backends/embedded/turn_images.h"

#include <QBuffer>
#include <QImage>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm {
namespace {

// An image whose left part is `left` and right part `right`, encoded in `format`.
QByteArray encoded(QSize size, QColor left, QColor right, const char* format,
                   QImage::Format pixels = QImage::Format_ARGB32)
{
    QImage image(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x)
            image.setPixelColor(x, y, x < (size.width() + 1) / 2 ? left : right);
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.convertToFormat(pixels).save(&buffer, format)) << format;
    return data;
}

QColor pixel(const chat::ChatImage& image, int x, int y)
{
    const std::size_t at = (std::size_t(y) * std::size_t(image.width) + std::size_t(x)) * 3;
    return QColor(image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]);
}

bool near(QColor a, QColor b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

quint32 pngCrc(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG that is only a header chunk claiming `width` x `height` pixels.
QByteArray pngHeaderOnly(quint32 width, quint32 height)
{
    QByteArray chunk("IHDR");
    chunk.append(4, '\0').append(4, '\0');
    qToBigEndian(width, chunk.data() + 4);
    qToBigEndian(height, chunk.data() + 8);
    chunk.append(char(8)).append(char(6)).append(3, '\0'); // 8-bit RGBA, no interlace
    QByteArray data("\x89PNG\r\n\x1a\n", 8);
    QByteArray length(4, '\0'), crc(4, '\0');
    qToBigEndian(quint32(13), length.data());
    qToBigEndian(pngCrc(chunk), crc.data());
    return data + length + chunk + crc;
}

TEST(TurnImagesTest, EveryReadableImageBecomesRgbOfTheTurnSize)
{
    const QColor red(220, 20, 30), blue(10, 40, 230), grey(128, 128, 128);
    struct Case {
        const char* name;
        QByteArray data;
        QColor left, right;
        int tolerance;
    };
    const Case cases[] = {
        {"odd-sized PNG", encoded({37, 23}, red, blue, "PNG"), red, blue, 0},
        {"odd-sized JPEG", encoded({37, 23}, red, blue, "JPEG"), red, blue, 24},
        {"PNG with alpha, over white", encoded({20, 20}, QColor(10, 200, 30, 100), QColor(10, 200, 30, 0), "PNG"),
         QColor(159, 233, 167), Qt::white, 2},
        {"greyscale PNG", encoded({9, 5}, grey, Qt::white, "PNG", QImage::Format_Grayscale8), grey, Qt::white, 0},
        {"greyscale JPEG 1x1", encoded({1, 1}, grey, grey, "JPEG", QImage::Format_Grayscale8), grey, grey, 3},
        {"PNG 8000x100", encoded({8000, 100}, red, blue, "PNG"), red, blue, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<chat::ChatImage> images = decodeTurnImages({c.data});
        ASSERT_EQ(images.size(), 1u);
        const chat::ChatImage& image = images[0];
        ASSERT_EQ(image.width, 512);
        ASSERT_EQ(image.height, 512);
        ASSERT_EQ(image.rgb.size(), 512u * 512u * 3u);
        for (int y : {0, 255, 511}) {
            EXPECT_TRUE(near(pixel(image, 2, y), c.left, c.tolerance)) << pixel(image, 2, y).name().toStdString();
            EXPECT_TRUE(near(pixel(image, 509, y), c.right, c.tolerance)) << pixel(image, 509, y).name().toStdString();
        }
    }
}

TEST(TurnImagesTest, UnreadableDataIsSkippedAndTheRestKeepTheirOrder)
{
    const QByteArray red = encoded({4, 4}, Qt::red, Qt::red, "PNG");
    const QByteArray blue = encoded({4, 4}, Qt::blue, Qt::blue, "PNG");
    const QByteArray png = encoded({64, 64}, Qt::green, Qt::green, "PNG");
    const QList<QByteArray> data{
        red,
        QByteArray("not an image at all"),
        QByteArray(),
        png.left(png.size() / 3),          // cut off in its pixel data
        pngHeaderOnly(100000, 100000),     // claims 40 GB of pixels
        pngHeaderOnly(0, 5),
        blue,
    };
    const std::vector<chat::ChatImage> images = decodeTurnImages(data, {8, 8});
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(pixel(images[0], 3, 3), QColor(Qt::red));
    EXPECT_EQ(pixel(images[1], 3, 3), QColor(Qt::blue));
}

TEST(TurnImagesTest, TheNoticeCountsTheImages)
{
    EXPECT_EQ(imagesNotReadNotice(1), "[The attached image was not read: this model cannot see images.]\n\n");
    EXPECT_EQ(imagesNotReadNotice(3), "[The 3 attached images were not read: this model cannot see images.]\n\n");
}

} // namespace
} // namespace qm
