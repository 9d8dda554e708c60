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
    return toScreenFormat(image, screen);
}

} // namespace clip
