#include "clipboard/ClipboardPicture.h"
#include "base/PixelFormats.h"
#include "clipboard/ClipboardWire.h"
#include "base/Exceptions.h"
#include "bitmap/TBitmap.h"

#include <QBuffer>
#include <QImageReader>
#include <algorithm>

namespace clip {
namespace {

// What a foreign picture may take, decoded (4 bytes a pixel, or the decoder's
// own format) and in the screen's format.
qint64 foreignLimit()
{
    return std::min(MaxForeignBytes, TBitmap::MaxBytes());
}

void checkForeignSize(int width, int height, const ScreenFormat &screen)
{
    CheckImageSize(width, height, screen.format);
    if (qint64(width) * height * 4 > foreignLimit())
        throw Exception(msg::OutOfResources);
}

// A picture with transparency, as browsers and image editors copy them, laid
// over white, the usual page colour. A bitmap has no alpha, and a transparent
// pixel's colour is whatever its source happened to keep there, often black.
// Sixteen bits a channel stay sixteen, for a screen of 10 bits a channel.
// Blended here, rounded to the nearest: Qt's conversion of 16-bit pixels to
// premultiplied ones multiplies their alpha by itself as well.
QImage overWhite(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return image;
    const bool deep = image.depth() > 32;
    QImage blended = image.convertToFormat(deep ? QImage::Format_RGBA64 : QImage::Format_ARGB32);
    if (blended.isNull())
        throw Exception(msg::OutOfResources);
    for (int y = 0; y < blended.height(); ++y) {
        if (deep) {
            auto *line = reinterpret_cast<QRgba64 *>(blended.scanLine(y));
            for (int x = 0; x < blended.width(); ++x) {
                const QRgba64 p = line[x];
                const quint64 a = p.alpha(), white = 65535 * (65535 - a) + 32767;
                line[x] = qRgba64(quint16((p.red() * a + white) / 65535), quint16((p.green() * a + white) / 65535),
                                  quint16((p.blue() * a + white) / 65535), 65535);
            }
        } else {
            auto *line = reinterpret_cast<QRgb *>(blended.scanLine(y));
            for (int x = 0; x < blended.width(); ++x) {
                const QRgb p = line[x];
                const uint a = uint(qAlpha(p)), white = 255 * (255 - a) + 127;
                line[x] = qRgb(int((qRed(p) * a + white) / 255), int((qGreen(p) * a + white) / 255),
                               int((qBlue(p) * a + white) / 255));
            }
        }
    }
    blended.reinterpretAsFormat(deep ? QImage::Format_RGBX64 : QImage::Format_RGB32);
    return blended;
}

QImage toScreenFormat(const QImage &image, const ScreenFormat &screen)
{
    if (image.format() == screen.format) {
        if (screen.format == QImage::Format_Indexed8 && (image.colorCount() == 0
                                                         || !pixels::IndicesBelow(image.constBits(), image.bytesPerLine(), image.width(),
                                                                                  image.height(), int(image.colorCount()))))
            throw Exception(InvalidPicture);
        return image;
    }
    const QImage converted = screen.format == QImage::Format_Indexed8
                                 ? image.convertToFormat(screen.format, screen.palette, Qt::ThresholdDither)
                                 : image.convertToFormat(screen.format);
    if (converted.isNull())
        throw Exception(msg::OutOfResources);
    return converted;
}

} // namespace

qint64 MaxExactBytes()
{
    return wire::HeaderSize + 4 * 256 + TBitmap::MaxBytes();
}

QImage DecodeExact(const QByteArray &data)
{
    if (data.size() >= wire::HeaderSize && wire::TotalSize(data.constData()) > MaxExactBytes())
        throw Exception(msg::OutOfResources);
    QImage image;
    if (!wire::Decode(data, image) || image.isNull())
        throw Exception(InvalidPicture);
    CheckImageSize(image.width(), image.height(), image.format());
    return image;
}

QImage DecodeForeign(const QByteArray &data, const QByteArray &format, const ScreenFormat &screen)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // The decoder the target names, and no other, whatever the bytes look like.
    reader.setAutoDetectImageFormat(false);
    // In whole MB; 0 would mean no limit at all.
    reader.setAllocationLimit(int(std::max<qint64>(1, foreignLimit() >> 20)));
    const QSize declared = reader.size();
    if (declared.isValid())
        checkForeignSize(declared.width(), declared.height(), screen);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        throw Exception(InvalidPicture);
    checkForeignSize(image.width(), image.height(), screen);
    return toScreenFormat(overWhite(image), screen);
}

} // namespace clip
