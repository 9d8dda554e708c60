#pragma once
// What the bytes of a clipboard target become when "Ursprüngliches Bild" reads
// them: the picture, checked and within our limits, or an Exception. No X and
// no screen are involved, so that the fuzzers run exactly this code.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

namespace clip {

inline const QString InvalidPicture = QStringLiteral("Das Bild in der Zwischenablage ist ungültig");

// The most that another program's picture (PNG, BMP, …) may make us take,
// as data and as decoded pixels: far above any screen (8K: 132 MB).
inline constexpr qint64 MaxForeignBytes = qint64(256) << 20;

// The most that our exact form may bring: as large as a bitmap may be
// (TBitmap::MaxBytes), so that every picture we put there comes back.
qint64 MaxExactBytes();

// The screen's pixel format, which a foreign picture is converted to, and its
// palette for Format_Indexed8.
struct ScreenFormat {
    QImage::Format format = QImage::Format_RGB32;
    QList<QRgb> palette;
};

// Our exact form (application/x-kachelfang-bitmap), at its own depth and with
// its own palette. Throws Exception(InvalidPicture) unless every field is
// sound, Exception(msg::OutOfResources) for a picture we cannot hold.
QImage DecodeExact(const QByteArray &data);

// Another program's picture in the format its target names ("png", "bmp", …;
// only that decoder runs), in the screen's format; one with transparency laid
// over white. The declared size is checked
// before a pixel is decoded, and the decoder may not allocate beyond our
// limits whatever the data claims later. Throws Exception(InvalidPicture) or
// Exception(msg::OutOfResources).
QImage DecodeForeign(const QByteArray &data, const QByteArray &format, const ScreenFormat &screen);

} // namespace clip
