#pragma once
// Saving a bitmap as a picture file: PNG where the name ends in ".png" (in any
// case; see PngWriter.h), else BMP (BmpWriter.h), written by ReplaceFile
// (FileReplacement.h), whose guarantees and errors hold.
#include "bitmap/TBitmap.h"
#include "files/BmpWriter.h"

#include <QString>

// The bitmap must not be empty.
void SaveBitmapToFile(const TBitmap &bitmap, const QString &path, Bmp16 sixteen = Bmp16::Rgb555);
