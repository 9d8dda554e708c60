#pragma once
// PNG files of a bitmap, lossless and quick rather than small: 8-bit RGB,
// 16 bits a channel with the significant bits noted for 10-bit pictures (RGB30),
// and the palette for 8 bits per pixel. The clipboard serves the same bytes.
#include "base/PixelFormats.h"

#include <QByteArray>
#include <QImage>

// A PNG of the picture (any of the bitmap formats); empty when memory is short.
QByteArray EncodePng(const pixels::Rows &rows);
inline QByteArray EncodePng(const QImage &image) { return EncodePng(pixels::RowsOf(image)); }
