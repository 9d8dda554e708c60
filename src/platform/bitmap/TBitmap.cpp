/*
 * Keeps a bitmap as size, format and palette and puts off its pixels until they are needed.
 * setSize() records the shape; materialize(), behind both Image() methods, allocates the picture
 * and fills it with white, so a null m_image in a bitmap that is not empty stands for an all-white
 * one. CheckImageSize() throws on a size beyond the limits, both when it is set and when memory is
 * taken. The format and palette from SetNewFormat() apply to bitmaps sized from empty and to
 * images that setImage() has to convert.
 */
#include "bitmap/TBitmap.h"
#include "base/PixelFormats.h"
#include "base/Exceptions.h"
#include "bitmap/Stretch.h"

#include <QFile>
#include <cstring>

namespace {

qint64 availableMemory()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly)) {
        while (!meminfo.atEnd()) {
            const QByteArray line = meminfo.readLine();
            if (line.startsWith("MemAvailable:"))
                return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return qint64(4) << 30;
}

} // namespace

// Zero or less means no override; MaxBytes() then works out the limit afresh at each call.
static qint64 maxBytesOverride = 0;
static QImage::Format newFormat = QImage::Format_RGB32;
static QList<QRgb> newPalette;

void TBitmap::SetNewFormat(QImage::Format format, const QList<QRgb> &palette)
{
    newFormat = format;
    newPalette = format == QImage::Format_Indexed8 ? palette : QList<QRgb>();
}

QImage::Format TBitmap::NewFormat()
{
    return newFormat;
}

QList<QRgb> TBitmap::NewPalette()
{
    return newPalette;
}

qint64 TBitmap::MaxBytes()
{
    return maxBytesOverride > 0 ? maxBytesOverride : availableMemory() / 2;
}

void TBitmap::SetMaxBytes(qint64 bytes)
{
    maxBytesOverride = bytes;
}

uint WhitePixel(QImage::Format format, const QList<QRgb> &palette)
{
    switch (format) {
    case QImage::Format_RGB16:
        return 0xFFFF;
    case QImage::Format_RGB555:
        return 0x7FFF;
    case QImage::Format_Indexed8: {
        int best = 0, bestDistance = INT_MAX;
        for (int i = 0; i < palette.size(); ++i) {
            const QRgb c = palette[i];
            const int d = (255 - qRed(c)) + (255 - qGreen(c)) + (255 - qBlue(c));
            // Strictly less, so the first of equally bright entries wins. With black (distance
            // 765), then 255,255,250 (5), then white (0), the result is index 2. An empty palette
            // gives 0.
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        return uint(best);
    }
    default: // RGB32 and RGB30, with the unused top bits set as Qt sets them
        return 0xFFFFFFFF;
    }
}

void CheckImageSize(int width, int height, QImage::Format format)
{
    if (width < 0 || height < 0)
        throw Exception(QStringLiteral("Ungültige Bildgröße"));
    const qint64 bytesPerLine = pixels::BytesPerLine(width, format);
    // A picture must also fit a widget to be shown.
    if (width > TBitmap::MaxSide || height > TBitmap::MaxSide || bytesPerLine > qint64(1) << 31
        || bytesPerLine * height > TBitmap::MaxBytes())
        throw Exception(msg::OutOfResources);
}

QImage AllocateImage(int width, int height, QImage::Format format, const QList<QRgb> &palette)
{
    CheckImageSize(width, height, format);
    if (width == 0 || height == 0)
        return {};
    QImage image(width, height, format);
    if (image.isNull())
        throw Exception(msg::OutOfResources);
    if (format == QImage::Format_Indexed8)
        image.setColorTable(palette);
    return image;
}

void TBitmap::setSize(int width, int height)
{
    if (width == m_width && height == m_height)
        return;
    const bool hadPixels = !Empty();
    const QImage::Format format = hadPixels ? m_format : newFormat;
    // Checked before any member changes, so a refused size leaves the bitmap as it was.
    CheckImageSize(width, height, format);
    QImage old;
    if (hadPixels) {
        materialize();
        old = m_image;
    } else {
        m_palette = newPalette;
    }
    m_format = format;
    m_width = width;
    m_height = height;
    // materialize() does nothing while an image is present, so the old one must go first. Its
    // pixels live on in old, which shares them.
    m_image = QImage();
    if (Empty() || old.isNull())
        return; // white pixels come when first asked for
    materialize();
    const int rows = qMin(height, old.height());
    // Going from 100x50 to 150x80 in BGR888 copies 50 rows of 100 * 24 / 8 = 300 bytes; the rest
    // stays white.
    const qsizetype bytes = qsizetype(qMin(width, old.width())) * m_image.depth() / 8;
    for (int y = 0; y < rows; ++y)
        std::memcpy(m_image.scanLine(y), old.constScanLine(y), size_t(bytes));
}

void TBitmap::materialize() const
{
    if (!m_image.isNull() || Empty())
        return;
    m_image = AllocateImage(m_width, m_height, m_format, m_palette);
    // fill() takes a raw pixel value here, not a colour, hence a white worked out per format.
    m_image.fill(WhitePixel(m_format, m_palette));
}

const QImage &TBitmap::Image() const
{
    materialize();
    return m_image;
}

QImage &TBitmap::Image()
{
    materialize();
    return m_image;
}

int TBitmap::BitsPerPixel() const
{
    return Empty() ? 0 : pixels::BitsPerPixel(m_format);
}

QList<QRgb> TBitmap::Palette() const
{
    if (Empty() || m_format != QImage::Format_Indexed8)
        return {};
    // Once pixels exist the image's own table counts, since setImage() leaves m_palette empty.
    return m_image.isNull() ? m_palette : m_image.colorTable();
}

void TBitmap::setPalette(const QList<QRgb> &palette)
{
    if (Empty() || m_format != QImage::Format_Indexed8)
        return;
    m_palette = palette;
    if (!m_image.isNull())
        m_image.setColorTable(palette);
}

void TBitmap::Assign(const TBitmap &source)
{
    // QImage shares its pixels until one side writes, so this copies none; a source still without
    // pixels stays so in the copy.
    m_image = source.m_image;
    m_width = source.m_width;
    m_height = source.m_height;
    m_format = source.m_format;
    m_palette = source.m_palette;
}

void TBitmap::setImage(QImage image)
{
    if (!image.isNull() && !pixels::IsBitmapFormat(image.format())) {
        if (newFormat == QImage::Format_Indexed8)
            image = image.convertToFormat(newFormat, newPalette, Qt::ThresholdDither);
        else
            image = image.convertToFormat(newFormat);
    }
    m_image = std::move(image);
    m_width = m_image.width();
    m_height = m_image.height();
    // A null image makes the bitmap empty, with width and height 0.
    m_format = m_image.isNull() ? QImage::Format_RGB32 : m_image.format();
    m_palette.clear();
}

void StretchDraw(const TBitmap &source, TBitmap &target)
{
    if (source.Empty() || target.Empty())
        return;
    QImage &to = target.Image();
    // A handle of its own: if both bitmaps share pixels after Assign(), writing to the target
    // detaches it and the source rows stay intact.
    QImage from = source.Image();
    // StretchAnd() throws on differing formats, so the source is brought to the target's. Two
    // Indexed8 images pass unconverted, and the target then takes over the source's colour table.
    if (from.format() != to.format())
        from = to.format() == QImage::Format_Indexed8
                   ? from.convertToFormat(to.format(), to.colorTable(), Qt::ThresholdDither)
                   : from.convertToFormat(to.format());
    StretchAnd(from, to);
}
