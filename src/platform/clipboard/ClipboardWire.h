#pragma once
// Our own exact form of a bitmap on the clipboard: how the program hands the
// picture to the clipboard helper, and what readers get as
// application/x-kachelfang-bitmap. Six little-endian 32-bit words
//     magic "KFB1", width, height, QImage::Format, bytes per line, palette size
// then the palette (one QRgb word per entry), then the rows, top first, in
// QImage's memory layout on a little-endian machine. Width and height 0 stand
// for the empty picture.
//
// Any program can offer this form, so a reader takes it only when every field
// agrees: a bitmap format, sizes that fit the data, the row length, and for an
// 8-bit picture a palette of 1 to 256 entries that every pixel's index lies
// inside. A palette shorter than 256 entries is sound (a display's colormap
// may be shorter); an 8-bit picture without a palette is not, since none of
// its pixels would have a colour. The fourth byte of a palette entry carries
// nothing and reads as opaque, as the fourth byte of a 32-bit pixel does; the
// top two bits of a 10-bit pixel (RGB30) carry nothing either.
#include "base/PixelFormats.h"

#include <QByteArray>
#include <QImage>

namespace wire {

inline constexpr char MimeType[] = "application/x-kachelfang-bitmap";
inline constexpr int HeaderSize = 24;

// The bytes per line that the form carries for a picture: QImage's own for
// pictures it allocated, which may be fewer than a foreign buffer's.
qsizetype BytesPerLine(int width, QImage::Format format);

// The header and the palette; the picture's rows follow, BytesPerLine each.
// The picture is null or has one of the bitmap formats.
QByteArray Header(const pixels::Rows &rows);
inline QByteArray Header(const QImage &image) { return Header(pixels::RowsOf(image)); }

// The whole form's size in bytes from its first HeaderSize bytes; -1 when the
// header is not one of ours or not consistent (the pixels are not looked at).
qint64 TotalSize(const char *header);

// The picture in the data, sharing the data's memory: the pixels are not copied
// (unless the data lies where the pixels' words cannot). Null rows for the
// empty picture. False when the data is not a whole, consistent form.
bool Decode(const QByteArray &data, pixels::Rows &rows);

// The same as an image; false also where Qt will not take the rows.
inline bool Decode(const QByteArray &data, QImage &image)
{
    pixels::Rows rows;
    if (!Decode(data, rows))
        return false;
    image = pixels::ImageOf(rows);
    return image.isNull() == rows.isNull();
}

} // namespace wire
