#include "support/temp_dir.h"
#include "ui/agent/image_loader.h"
#include "ui/agent/image_preparation.h"

#include <QBuffer>
#include <QFile>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qm {
namespace {

QByteArray pngOf(QSize size, QColor colour = Qt::red)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A BMP header that announces a width and height without any pixel data behind it.
QByteArray bmpHeader(qint32 width, qint32 height)
{
    QByteArray bytes(54, '\0');
    bytes[0] = 'B';
    bytes[1] = 'M';
    qToLittleEndian<quint32>(54, bytes.data() + 10);
    qToLittleEndian<quint32>(40, bytes.data() + 14);
    qToLittleEndian<qint32>(width, bytes.data() + 18);
    qToLittleEndian<qint32>(height, bytes.data() + 22);
    qToLittleEndian<quint16>(1, bytes.data() + 26);
    qToLittleEndian<quint16>(24, bytes.data() + 28);
    return bytes;
}

TEST(SendingSizeTest, LongerSideAtMost1568NeverEnlarged)
{
    const struct {
        QSize in, out;
    } cases[] = {
        {{3136, 1000}, {1568, 500}}, // twice the limit: half of each side
        {{1000, 3136}, {500, 1568}},
        {{1568, 1568}, {1568, 1568}}, // exactly the limit: unchanged
        {{1568, 20}, {1568, 20}},
        {{100, 50}, {100, 50}}, // small: not enlarged
        {{1569, 1}, {1568, 1}}, // a thin line keeps a pixel
        {{4000, 3000}, {1568, 1176}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.width() << "x" << c.in.height());
        EXPECT_EQ(sendingSize(c.in), c.out);
    }
}

TEST(PrepareAttachmentTest, SendsScaledPngAndASquareThumbnail)
{
    const auto image = decodeImage(pngOf({3136, 2000}));
    ASSERT_TRUE(image);
    const auto prepared = prepareAttachment(*image);
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->png.startsWith("\x89PNG"));
    const auto sent = decodeImage(prepared->png);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), QSize(1568, 1000));
    EXPECT_EQ(prepared->thumbnail.size(), QSize(96, 96));

    const auto small = prepareAttachment(QImage(QSize(40, 30), QImage::Format_ARGB32));
    ASSERT_TRUE(small);
    EXPECT_EQ(decodeImage(small->png)->size(), QSize(40, 30));
}

TEST(PrepareAttachmentTest, LongStripsGetTheirMiddleAsThumbnail)
{
    // 40 megapixels in one row: filling the square by scaling first would need a 48 by
    // 1,920,000,000 image.
    const QSize sizes[] = {{1, 40'000'000}, {40'000'000, 1}, {3, 100'000}, {7, 7}};
    for (const QSize& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        QImage strip(size, QImage::Format_Grayscale8);
        ASSERT_FALSE(strip.isNull());
        strip.fill(200);
        const auto prepared = prepareAttachment(strip, 48);
        ASSERT_TRUE(prepared);
        EXPECT_EQ(prepared->thumbnail.size(), QSize(48, 48));
        EXPECT_EQ(qGray(prepared->thumbnail.pixel(24, 24)), 200);
        EXPECT_EQ(decodeImage(prepared->png)->size(), sendingSize(size));
    }
}

TEST(PrepareAttachmentTest, TwoColourImagesKeepTheirColours)
{
    // One-bit PNGs (two-colour drawings, scans) decode to one-bit images, which Qt would scale
    // into black-and-white noise.
    const struct {
        QImage::Format format;
        QSize size;
    } cases[] = {
        {QImage::Format_Mono, {3200, 1000}},  // scaled down for sending, thumbnail from x = 1100
        {QImage::Format_MonoLSB, {1000, 3200}},
        {QImage::Format_Mono, {64, 40}}, // sent as it is, thumbnail enlarged
    };
    const QRgb red = qRgb(200, 40, 40);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.size.width() << "x" << c.size.height());
        QImage drawing(c.size, c.format);
        drawing.setColorTable({red, qRgb(20, 20, 220)});
        drawing.fill(0);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && drawing.save(&buffer, "PNG"));
        const auto image = decodeImage(bytes);
        ASSERT_TRUE(image);

        const auto prepared = prepareAttachment(*image);
        ASSERT_TRUE(prepared);
        const auto sent = decodeImage(prepared->png);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->size(), sendingSize(c.size));
        EXPECT_EQ(sent->pixel(sent->width() / 2, sent->height() / 2), red);
        EXPECT_EQ(prepared->thumbnail.pixel(48, 48), red);

        const auto shown = decodeForDisplay(bytes, {220, 160});
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->pixel(shown->width() / 2, shown->height() / 2), red);
    }
}

TEST(DecodeImageTest, RefusesWhatIsNotAUsableImage)
{
    QByteArray truncated = pngOf({64, 64});
    truncated.truncate(truncated.size() / 2);
    const struct {
        const char* name;
        QByteArray data;
    } cases[] = {
        {"empty", {}},
        {"text", "hello <img src=\"http://example.com/x.png\">"},
        {"truncated png", truncated},
        {"above 50 megapixels, never allocated", bmpHeader(10000, 10000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeImage(c.data).has_value());
    }
    EXPECT_TRUE(decodeImage(pngOf({7000, 7000 / 7})).has_value()); // 7 megapixels is fine
}

TEST(DecodeImageFileTest, OnlyRegularFiles)
{
    qmtest::TempDir dir;
    const QString png = dir.filePath(QStringLiteral("a.png"));
    QFile file(png);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pngOf({10, 20}));
    file.close();
    const QString fifo = dir.filePath(QStringLiteral("pipe.png"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    EXPECT_EQ(decodeImageFile(png)->size(), QSize(10, 20));
    EXPECT_FALSE(decodeImageFile(fifo).has_value()); // returns at once, never waits for a writer
    EXPECT_FALSE(decodeImageFile(dir.path()).has_value());
    EXPECT_FALSE(decodeImageFile(dir.filePath(QStringLiteral("missing.png"))).has_value());
    EXPECT_FALSE(decodeImageFile(QStringLiteral("/dev/zero")).has_value());
}

TEST(ImageLoaderTest, InOrderBatchSkipsFailuresAndKeepsOrder)
{
    qmtest::TempDir dir;
    QList<ImageSource> sources;
    for (int i = 0; i < 5; ++i) {
        const QString path = dir.filePath(QStringLiteral("%1.png").arg(i));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(i == 2 ? QByteArray("not an image") : pngOf({10 + i, 10}));
        file.close();
        sources << path;
    }
    ImageLoader loader;
    QSignalSpy loaded(&loader, &ImageLoader::loaded);
    loader.loadInOrder(sources);
    ASSERT_TRUE(loaded.wait(10000));
    const auto images = loaded.first().first().value<QList<PreparedImage>>();
    ASSERT_EQ(images.size(), 4);
    QList<int> widths;
    for (const PreparedImage& image : images)
        widths << decodeImage(image.png)->width();
    EXPECT_EQ(widths, (QList<int>{10, 11, 13, 14}));
    EXPECT_EQ(loader.pendingJobs(), 0);

    // A job makes only as many as are wanted; a file that fails does not count.
    loader.loadInOrder(sources, 3);
    ASSERT_TRUE(loaded.wait(10000));
    widths.clear();
    for (const PreparedImage& image : loaded.last().first().value<QList<PreparedImage>>())
        widths << decodeImage(image.png)->width();
    EXPECT_EQ(widths, (QList<int>{10, 11, 13}));
    loader.loadInOrder(sources, 0); // a full composer starts nothing
    EXPECT_EQ(loader.pendingJobs(), 0);
}

TEST(ImageLoaderTest, ADropOfManyImagesPreparesAboutAsManyAsFit)
{
    // Two hundred dropped photos: once four are ready, the jobs still waiting skip theirs.
    const QByteArray photo = pngOf({1600, 1200});
    QList<ImageSource> sources;
    for (int i = 0; i < 200; ++i)
        sources << photo;
    ImageLoader loader;
    QSignalSpy loaded(&loader, &ImageLoader::loaded);
    QSignalSpy idle(&loader, &ImageLoader::idle);
    loader.loadEach(sources, 4);
    ASSERT_TRUE(idle.wait(120'000));
    EXPECT_GE(loaded.size(), 4);
    // Jobs that had started before the fourth was ready still finish.
    EXPECT_LE(loaded.size(), 4 + QThreadPool::globalInstance()->maxThreadCount());
    loader.loadEach(sources, 0); // a full composer starts nothing
    EXPECT_EQ(loader.pendingJobs(), 0);
}

TEST(ImageLoaderTest, ResultsAfterTheLoaderIsGoneAreDropped)
{
    {
        ImageLoader loader;
        loader.loadEach({pngOf({3000, 3000})});
    } // destroyed while the job may still run
    QSignalSpy never(qApp, &QObject::destroyed);
    never.wait(300); // the job's late delivery must find nothing to call
    SUCCEED();
}

} // namespace
} // namespace qm
