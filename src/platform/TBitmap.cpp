/*
 * Allocates, resizes and replaces a bitmap's pixels. The setters lead to setSize, which takes
 * format and palette from the present pixels, or from Screen when there are none, has
 * AllocateImage check the size against free memory, fills with WhitePixel and copies the shared
 * part. The new image reaches m_image only at the end, so a throw leaves the bitmap as it was.
 */
#include "TBitmap.h"
#include "Exceptions.h"
#include "Screen.h"

#include <QFile>
#include <cstring>

namespace {

bool supported(QImage::Format f)
{
    return f == QImage::Format_RGB32 || f == QImage::Format_BGR888 || f == QImage::Format_RGB16
           || f == QImage::Format_RGB555 || f == QImage::Format_Indexed8;
}

// The line counts in kB: "MemAvailable: 8000 kB" gives 8000 * 1024 = 8192000 bytes. Without the
// file or that line the answer is 4 GiB, which makes MaxBytes 2 GiB.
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

qint64 TBitmap::MaxBytes()
{
    return availableMemory() / 2;
}

uint WhitePixel(QImage::Format format, const QList<QRgb> &palette)
{
    switch (format) {
    case QImage::Format_RGB16:
        return 0xFFFF;
    case QImage::Format_RGB555:
        return 0x7FFF;
    case QImage::Format_Indexed8: {
        // Nearness is the sum of the three channel gaps to 255: (250, 250, 240) scores 5 + 5 + 15
        // = 25. A tie keeps the lower index, and an empty palette gives 0.
        int best = 0, bestDistance = INT_MAX;
        for (int i = 0; i < palette.size(); ++i) {
            const QRgb c = palette[i];
            const int d = (255 - qRed(c)) + (255 - qGreen(c)) + (255 - qBlue(c));
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        return uint(best);
    }
    default:
        return 0xFFFFFFFF;
    }
}

QImage AllocateImage(int width, int height, QImage::Format format, const QList<QRgb> &palette)
{
    if (width < 0 || height < 0)
        throw Exception(QStringLiteral("Ungültige Bildgröße"));
    if (width == 0 || height == 0)
        return {};
    const int depth = format == QImage::Format_RGB32 ? 32
                      : format == QImage::Format_BGR888 ? 24
                      : format == QImage::Format_Indexed8 ? 8
                                                           : 16;
    // Rows are padded to 32 bits: 5 pixels of 24 bits are 120 bits, so 4 words or 16 bytes.
    const qint64 bytesPerLine = ((qint64(width) * depth + 31) / 32) * 4;
    // The row limit is tested first, which keeps bytesPerLine * height within 64 bits.
    if (bytesPerLine > qint64(1) << 31 || bytesPerLine * height > TBitmap::MaxBytes())
        throw Exception(msg::OutOfResources);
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
    const QImage::Format format = Empty() ? Screen->PixelFormat() : m_image.format();
    const QList<QRgb> palette = Empty() ? Screen->SystemPalette() : m_image.colorTable();
    QImage image = AllocateImage(width, height, format, palette);
    if (!image.isNull()) {
        image.fill(WhitePixel(format, palette));
        if (!Empty()) {
            const int rows = qMin(height, m_image.height());
            // Row padding is not copied: growing from 3 to 5 pixels at 24 bits takes 9 of the old
            // row's 12 bytes, and the two new pixels stay white.
            const qsizetype bytes = qMin(image.bytesPerLine(), m_image.bytesPerLine());
            for (int y = 0; y < rows; ++y)
                std::memcpy(image.scanLine(y), m_image.constScanLine(y),
                            size_t(qMin<qint64>(bytes, qint64(qMin(width, m_width)) * image.depth() / 8)));
        }
    }
    // With one side still 0 the image is null but the size is kept, so setWidth(10) and then
    // setHeight(5) on an empty bitmap give 10 x 5.
    m_image = image;
    m_width = width;
    m_height = height;
}

QList<QRgb> TBitmap::Palette() const
{
    if (m_image.format() != QImage::Format_Indexed8)
        return {};
    return m_image.colorTable();
}

void TBitmap::Assign(const TBitmap &source)
{
    m_image = source.m_image;
    m_width = source.m_width;
    m_height = source.m_height;
}

void TBitmap::setImage(QImage image)
{
    // A supported format stays even where the screen's differs; a null image passes through and
    // leaves the bitmap empty at 0 x 0.
    if (!image.isNull() && !supported(image.format())) {
        const QImage::Format screen = Screen->PixelFormat();
        if (screen == QImage::Format_Indexed8)
            image = image.convertToFormat(screen, Screen->SystemPalette(), Qt::ThresholdDither);
        else
            image = image.convertToFormat(screen);
    }
    m_image = std::move(image);
    m_width = m_image.width();
    m_height = m_image.height();
}
