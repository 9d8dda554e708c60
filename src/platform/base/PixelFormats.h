#pragma once
// The pixel formats a bitmap can have, one for each kind of display, and
// what each takes in memory. One table for the grab, the bitmap, the
// clipboard's forms and the files.
#include <QImage>
#include <QList>
#include <memory>

namespace pixels {

// Bits a pixel of the format takes in memory: 32 for RGB32 and RGB30 (10 bits
// a channel), 24 for packed BGR888, 16 for RGB16 (5-6-5) and RGB555, 8 for
// Indexed8 (a palette display). 0 for a format that no bitmap has.
int BitsPerPixel(QImage::Format format);
inline bool IsBitmapFormat(QImage::Format format) { return BitsPerPixel(format) != 0; }

// The format of a display of this depth whose pixels take bitsPerPixel bits
// in memory (0: as such a display usually has them); Format_Invalid when no
// bitmap format matches. Packed 24-bit pixels come as BGR888, in the order a
// least-significant-byte-first server writes them.
QImage::Format ForDisplay(int depth, int bitsPerPixel = 0);

// Bytes per row when rows start on 32-bit boundaries, as in QImage and BMP files.
qint64 BytesPerLine(qint64 width, QImage::Format format);

// Whether every palette index in the rows of an 8-bit picture is below count.
bool IndicesBelow(const uchar *rows, qsizetype bytesPerLine, int width, int height, int count);

// A picture's rows where they lie in memory, read without Qt's image class:
// what the encoders and our clipboard form work on, so that the clipboard
// helper needs no more of Qt than its core. The rows take only QImage's enum of
// formats, nothing that Qt's GUI library defines; RowsOf and ImageOf, inline,
// serve the code that holds images.
struct Rows {
    const uchar *bits = nullptr; // the top row first; null for no picture
    int width = 0, height = 0;
    qsizetype bytesPerLine = 0;
    QImage::Format format = QImage::Format_Invalid;
    QList<QRgb> palette;           // Indexed8 only
    std::shared_ptr<const void> memory; // keeps the rows; empty where they outlive it anyway

    bool isNull() const { return !bits; }
    const uchar *line(int y) const { return bits + qsizetype(y) * bytesPerLine; }
};

// The rows of an image, which they share for as long as they live.
inline Rows RowsOf(const QImage &image)
{
    if (image.isNull())
        return {};
    auto kept = std::make_shared<const QImage>(image);
    return {kept->constBits(), kept->width(), kept->height(), kept->bytesPerLine(), kept->format(),
            kept->format() == QImage::Format_Indexed8 ? kept->colorTable() : QList<QRgb>(), kept};
}

// An image of the rows, sharing their memory for as long as it lives; null
// where Qt will not take the rows.
inline QImage ImageOf(const Rows &rows)
{
    if (rows.isNull())
        return {};
    auto *kept = new std::shared_ptr<const void>(rows.memory);
    QImage image(rows.bits, rows.width, rows.height, rows.bytesPerLine, rows.format,
                 [](void *p) { delete static_cast<std::shared_ptr<const void> *>(p); }, kept);
    if (image.isNull()) {
        delete kept;
        return {};
    }
    if (rows.format == QImage::Format_Indexed8)
        image.setColorTable(rows.palette);
    return image;
}

} // namespace pixels
