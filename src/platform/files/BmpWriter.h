#pragma once
// Windows BMP files of a picture at its own depth: 14-byte file header, 40-byte
// info header, a colour table for 8 bits per pixel, rows bottom-up padded to
// 4 bytes, resolution 0. 10-bit pictures (RGB30) go as 32 bits per pixel with
// the high 8 bits of each channel; other formats than the bitmaps' go as 32 bits.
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
