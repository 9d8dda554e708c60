#pragma once
// Windows BMP files of a picture at its own depth: 14-byte file header, 40-byte
// info header, a colour table for 8 bits per pixel, rows bottom-up padded to
// 4 bytes, resolution 0. 10-bit pictures (RGB30) go as 32 bits per pixel with
// the high 8 bits of each channel; other formats than the bitmaps' go as 32 bits.
#include "base/PixelFormats.h"
#include "files/FileReplacement.h"

#include <QByteArray>
#include <QImage>
#include <memory>

enum class Bmp16 {
    Rgb555,       // 5-5-5 without bit-field masks (files)
    Bitfields565, // 5-6-5 with masks, lossless (the clipboard)
};

// The whole file in memory. Throws Exception for a null picture, and for one
// too large for a BMP file (4 GiB).
QByteArray EncodeBmp(const QImage &image, Bmp16 sixteen = Bmp16::Rgb555);

// The same bytes, made a batch of rows at a time as they are written, for
// ReplaceFile. Throws as EncodeBmp does, and before any file is touched when
// memory is short.
std::unique_ptr<FileContent> BmpFile(const QImage &image, Bmp16 sixteen = Bmp16::Rgb555);

// The same from rows of one of the bitmap formats, without Qt's image class.
QByteArray EncodeBmp(const pixels::Rows &rows, Bmp16 sixteen = Bmp16::Rgb555);
std::unique_ptr<FileContent> BmpFile(const pixels::Rows &rows, Bmp16 sixteen = Bmp16::Rgb555);

namespace bmp {
// The picture in a format that the rows' encoder takes: a bitmap format as it
// is, any other as RGB32, keeping the colours at full depth.
inline QImage InBitmapFormat(const QImage &image)
{
    return image.isNull() || pixels::IsBitmapFormat(image.format()) ? image
                                                                     : image.convertToFormat(QImage::Format_RGB32);
}
} // namespace bmp

inline QByteArray EncodeBmp(const QImage &image, Bmp16 sixteen)
{
    return EncodeBmp(pixels::RowsOf(bmp::InBitmapFormat(image)), sixteen);
}

inline std::unique_ptr<FileContent> BmpFile(const QImage &image, Bmp16 sixteen)
{
    return BmpFile(pixels::RowsOf(bmp::InBitmapFormat(image)), sixteen);
}
