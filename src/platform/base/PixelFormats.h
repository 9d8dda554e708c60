#pragma once
// The pixel formats a bitmap can have, one for each kind of display, and
// what each takes in memory. One table for the grab, the bitmap, the
// clipboard's forms and the files.
#include <QImage>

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

} // namespace pixels
