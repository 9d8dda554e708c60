#pragma once
// Windows BMP files of a bitmap at its own depth: 14-byte file header, 40-byte
// info header, a colour table for 8 bits per pixel, rows bottom-up padded to
// 4 bytes, resolution 0. 10-bit pictures (RGB30) go as 32 bits per pixel with
// the high 8 bits of each channel.
#include "bitmap/TBitmap.h"

#include <QByteArray>
#include <QString>

enum class Bmp16 {
    Rgb555,       // 5-5-5 without bit-field masks (files)
    Bitfields565, // 5-6-5 with masks, lossless (the clipboard)
};

// Writes the picture to the named file: as PNG where the name ends in ".png"
// (in any case, see PngWriter.h), else as BMP.
// Writes the file beside the target, unnamed where the filesystem allows, and
// then puts it in the target's place, so that a failed or killed save leaves
// an existing file as it was and no partial file behind. The old file's owner,
// group and mode go to the new one. Symbolic links are followed, except
// someone else's link in a sticky folder that everyone may write (/tmp).
// Written in place instead where replacing would lose something or is not ours
// to do: a file with more than one name or an access list, a file whose owner
// or group the new one could not get, someone else's file in a sticky folder,
// a file we may write in a folder we may not. The space is reserved before the
// first old byte is overwritten, so a full disk leaves the old file as it was;
// a save killed while it overwrites leaves the new bytes up to that point and
// the old ones after them.
// Throws Exception "Datei <path> kann nicht erstellt werden" when the file
// cannot be created or another program holds it locked (flock), "Stream-Write-Fehler"
// when the disk is full or writing stops part-way.
// The bitmap must not be empty.
void SaveBitmapToFile(const TBitmap &bitmap, const QString &path, Bmp16 sixteen = Bmp16::Rgb555);
QByteArray EncodeBmp(const TBitmap &bitmap, Bmp16 sixteen = Bmp16::Rgb555);
