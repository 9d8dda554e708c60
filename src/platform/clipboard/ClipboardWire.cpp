/*
 * Writes and reads the exact form's bytes. Header produces the words and the palette, and its
 * caller sends the rows after them. In the other direction TotalSize judges the header alone and
 * computes the length it implies; Decode demands exactly that length, then checks the palette
 * indices and returns rows that point into the data. Both directions take the row length from
 * BytesPerLine, so they agree on it.
 */
#include "clipboard/ClipboardWire.h"
#include "base/PixelFormats.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <memory>

// The rows go out as they lie in memory, which is the form's order only here.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the exact clipboard form is little-endian");

namespace wire {
namespace {

constexpr quint32 Magic = 0x3142464B; // "KFB1"
// Bounds both sides before they are cast to int, and keeps the size within 64 bits: at 4 bytes a
// pixel, 2^24 by 2^24 is 2^50 bytes.
constexpr quint32 MaxSide = 1 << 24;

int depthOf(quint32 format)
{
    // The number may come from another program, so it is compared before the cast; 0 marks a
    // format to refuse.
    return format < QImage::NImageFormats ? pixels::BitsPerPixel(QImage::Format(format)) : 0;
}

struct Fields {
    quint32 width, height, format, bytesPerLine, paletteSize;
};

Fields fieldsOf(const char *header)
{
    const auto word = [header](int i) { return qFromLittleEndian<quint32>(header + 4 * i); };
    return {word(1), word(2), word(3), word(4), word(5)};
}


} // namespace

qsizetype BytesPerLine(int width, QImage::Format format)
{
    return qsizetype(pixels::BytesPerLine(width, format));
}

QByteArray Header(const pixels::Rows &rows)
{
    const QList<QRgb> palette = rows.format == QImage::Format_Indexed8 ? rows.palette.mid(0, 256) : QList<QRgb>();
    QByteArray header(HeaderSize + 4 * palette.size(), Qt::Uninitialized);
    char *out = header.data();
    // A null picture is written as RGB32 with no row length or palette, which TotalSize accepts as
    // 24 bytes.
    const quint32 words[] = {Magic,
                             quint32(rows.width),
                             quint32(rows.height),
                             rows.isNull() ? quint32(QImage::Format_RGB32) : quint32(rows.format),
                             rows.isNull() ? 0u : quint32(BytesPerLine(rows.width, rows.format)),
                             quint32(palette.size())};
    for (quint32 w : words) {
        qToLittleEndian(w, out);
        out += 4;
    }
    for (QRgb c : palette) {
        qToLittleEndian(quint32(c), out);
        out += 4;
    }
    return header;
}

qint64 TotalSize(const char *header)
{
    if (qFromLittleEndian<quint32>(header) != Magic)
        return -1;
    const Fields f = fieldsOf(header);
    const int depth = depthOf(f.format);
    // Width and height are zero together or not at all: 0 by 5 is refused.
    if (!depth || f.width > MaxSide || f.height > MaxSide || (f.width == 0) != (f.height == 0))
        return -1;
    const qint64 rowBytes = f.width ? BytesPerLine(int(f.width), QImage::Format(f.format)) : 0;
    if (f.bytesPerLine != rowBytes)
        return -1;
    const bool indexed = f.format == QImage::Format_Indexed8 && f.width;
    if (indexed ? f.paletteSize < 1 || f.paletteSize > 256 : f.paletteSize != 0)
        return -1;
    // A 2 by 2 RGB32 picture gives 24 + 0 + 8 * 2 = 40.
    return HeaderSize + 4 * qint64(f.paletteSize) + rowBytes * f.height;
}

bool Decode(const QByteArray &data, pixels::Rows &rows)
{
    // The length comes first, since TotalSize reads the full header; its -1 equals no size.
    if (data.size() < HeaderSize || TotalSize(data.constData()) != data.size())
        return false;
    const Fields f = fieldsOf(data.constData());
    if (f.width == 0) {
        rows = {};
        return true;
    }
    const qsizetype pixelOffset = HeaderSize + 4 * qsizetype(f.paletteSize);
    // A full palette has a colour for every byte; a shorter one must cover
    // every index in the picture.
    if (f.format == QImage::Format_Indexed8 && f.paletteSize < 256
        && !pixels::IndicesBelow(reinterpret_cast<const uchar *>(data.constData()) + pixelOffset,
                                 qsizetype(f.bytesPerLine), int(f.width), int(f.height), int(f.paletteSize)))
        return false;
    QList<QRgb> palette(f.paletteSize);
    for (quint32 i = 0; i < f.paletteSize; ++i)
        palette[i] = qFromLittleEndian<quint32>(data.constData() + HeaderSize + 4 * i) | 0xFF000000u;
    // The rows keep their own reference to the data for as long as they live.
    // Rows must start on a word boundary; data that does not gets a copy.
    auto keep = std::make_shared<QByteArray>(data);
    // The offset is a multiple of 4, so only the buffer's start decides. Detaching moves the
    // bytes, hence the pixel pointer is taken afterwards.
    if (quintptr(keep->constData() + pixelOffset) % 4 != 0)
        keep->detach();
    const auto *pixels = reinterpret_cast<const uchar *>(keep->constData()) + pixelOffset;
    if (quintptr(pixels) % 4 != 0)
        return false;
    // Moving keep hands over the shared pointer, not the byte array, so the pixel address stays
    // valid.
    rows = {pixels, int(f.width), int(f.height), qsizetype(f.bytesPerLine), QImage::Format(f.format),
            std::move(palette), std::move(keep)};
    return true;
}

} // namespace wire
