/*
 * Turns the bytes of an uncompressed BMP into packed colour fields, then checks these against a
 * QImage. ReadBmp validates the headers first, works out from them where each colour field sits in
 * a pixel, and only then unpacks the rows. CompareBmp runs ReadBmp, builds the same packed value
 * from each pixel of the image and stops at the first difference. Both report through the returned
 * string, so the picture that ReadBmp fills in is meaningful only when that string is empty.
 */
#pragma once
// A small BMP reader written from the file format alone, to check what our
// writer makes: a file header, a 40-byte info header, bit-field masks or a
// colour table where the format has them, rows padded to 4 bytes. It is
// strict: whatever a careful reader could refuse or misread is an error.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QtEndian>

namespace fuzz {

struct BmpPicture {
    int width = 0, height = 0, bitsPerPixel = 0;
    // Per pixel, top row first: the stored red, green and blue fields as
    // red << 20 | green << 10 | blue, each field at its own width (5, 6 or 8
    // bits), unexpanded.
    QList<quint32> fields;
    // Width of each field in the file. A field value means nothing without it: 31 is full red at 5
    // bits but dark at 8.
    int redBits = 0, greenBits = 0, blueBits = 0;
};

namespace bmp_detail {

// No bounds check here: the caller must have made sure that four bytes exist at this offset. The
// offset need not be aligned.
inline quint32 u32(const QByteArray &b, qsizetype at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}
inline quint16 u16(const QByteArray &b, qsizetype at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}

// A mask's shift and width; false unless its bits are one run of at most 8.
inline bool maskField(quint32 mask, int &shift, int &bits)
{
    // Without this the search for the lowest set bit would never find one and would shift past 32.
    if (!mask)
        return false;
    shift = 0;
    while (!(mask >> shift & 1))
        ++shift;
    bits = 0;
    // The bound of 32 ends the run for a mask that reaches the top bit, before a shift by the full
    // width.
    while (shift + bits < 32 && (mask >> (shift + bits) & 1))
        ++bits;
    // What is left after the shift must be exactly the run. 0x07E0 gives shift 5, width 6 and
    // 0x3F, which passes; 0x0F0F gives width 4 but leaves 0x0F0F instead of 0xF, so a second run
    // is caught. Testing the width first also keeps the shift of 1 below 32.
    return bits <= 8 && (mask >> shift) == (quint32(1) << bits) - 1;
}

} // namespace bmp_detail

// The picture in a BMP file's bytes; an empty string, or what is wrong.
inline QString ReadBmp(const QByteArray &file, BmpPicture &out)
{
    using namespace bmp_detail;
    constexpr qsizetype FileHeader = 14, InfoHeader = 40;
    // Covers every fixed header read below; masks and colour table get their own length checks.
    if (file.size() < FileHeader + InfoHeader)
        return QStringLiteral("shorter than its headers");
    if (file[0] != 'B' || file[1] != 'M')
        return QStringLiteral("no BM");
    if (u32(file, 2) != quint32(file.size()))
        return QStringLiteral("the file size says %1, the file has %2").arg(u32(file, 2)).arg(file.size());
    if (u32(file, 6) != 0)
        return QStringLiteral("reserved words not 0");
    const quint32 offset = u32(file, 10);
    if (u32(file, 14) != InfoHeader)
        return QStringLiteral("info header of %1 bytes").arg(u32(file, 14));
    const qint32 width = qint32(u32(file, 18)), height = qint32(u32(file, 22));
    const int planes = u16(file, 26), bpp = u16(file, 28);
    const quint32 compression = u32(file, 30), imageSize = u32(file, 34), coloursUsed = u32(file, 46);
    // A negative height is legal and means rows stored top first. INT32_MIN is refused because its
    // positive counterpart does not fit the int height.
    if (width <= 0 || height == 0 || height == INT32_MIN)
        return QStringLiteral("size %1 x %2").arg(width).arg(height);
    if (planes != 1)
        return QStringLiteral("%1 planes").arg(planes);
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return QStringLiteral("%1 bits per pixel").arg(bpp);
    const bool bitfields = compression == 3;
    if (compression != 0 && !(bitfields && (bpp == 16 || bpp == 32)))
        return QStringLiteral("compression %1 at %2 bits").arg(compression).arg(bpp);

    // Running end of the headers, moved past the masks and the colour table so that the pixel
    // offset can be checked against it.
    qsizetype at = FileHeader + InfoHeader;
    int shift[3] = {16, 8, 0}, bits[3] = {8, 8, 8};
    if (bpp == 16 && !bitfields) {
        shift[0] = 10, shift[1] = 5, shift[2] = 0;
        bits[0] = bits[1] = bits[2] = 5;
    }
    if (bitfields) {
        if (file.size() < at + 12)
            return QStringLiteral("masks cut off");
        quint32 all = 0;
        for (int c = 0; c < 3; ++c) {
            const quint32 mask = u32(file, at + 4 * c);
            // The masks seen so far are gathered in one value, so a bit claimed by two colours is
            // refused.
            if (!maskField(mask, shift[c], bits[c]) || (all & mask))
                return QStringLiteral("mask %1 unsound").arg(mask, 0, 16);
            all |= mask;
        }
        if (bpp == 16 && all > 0xFFFF)
            return QStringLiteral("masks past 16 bits");
        at += 12;
    }
    QList<quint32> table;
    if (bpp == 8) {
        // A count of 0 stands for the full 256 entries.
        const quint32 count = coloursUsed ? coloursUsed : 256;
        if (count > 256)
            return QStringLiteral("a colour table of %1").arg(count);
        if (file.size() < at + 4 * qsizetype(count))
            return QStringLiteral("colour table cut off");
        for (quint32 i = 0; i < count; ++i) {
            const uchar *e = reinterpret_cast<const uchar *>(file.constData()) + at + 4 * i;
            // Entries are stored blue, green, red and a fourth byte that is ignored; packing them
            // like the output fields lets an 8-bit pixel be a plain lookup.
            table << (quint32(e[2]) << 20 | quint32(e[1]) << 10 | e[0]);
        }
        at += 4 * qsizetype(count);
    } else if (coloursUsed != 0) {
        return QStringLiteral("a colour table of %1 at %2 bits").arg(coloursUsed).arg(bpp);
    }
    // A gap between headers and pixels is accepted, an overlap is not.
    if (offset < at || offset > quint32(file.size()))
        return QStringLiteral("pixels at %1, headers end at %2").arg(offset).arg(at);
    const qint64 rows = height < 0 ? -qint64(height) : height;
    // Rows round up to whole 32-bit words: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 = 3
    // words, so 12 bytes.
    const qint64 stride = (qint64(width) * bpp + 31) / 32 * 4;
    if (offset + stride * rows > file.size())
        return QStringLiteral("pixels cut off");
    // An image size of 0 is accepted as not stated.
    if (imageSize != 0 && imageSize != stride * rows)
        return QStringLiteral("image size %1, rows take %2").arg(imageSize).arg(stride * rows);
    if (offset + stride * rows != file.size())
        return QStringLiteral("%1 bytes past the pixels").arg(file.size() - offset - stride * rows);

    out = BmpPicture();
    out.width = width;
    out.height = int(rows);
    out.bitsPerPixel = bpp;
    out.redBits = bits[0], out.greenBits = bits[1], out.blueBits = bits[2];
    out.fields.reserve(qsizetype(width) * rows);
    for (qint64 r = 0; r < rows; ++r) {
        const qint64 stored = height > 0 ? rows - 1 - r : r; // bottom-up unless the height is negative
        const auto *row = reinterpret_cast<const uchar *>(file.constData()) + offset + stored * stride;
        for (qint32 x = 0; x < width; ++x) {
            quint32 v = 0;
            switch (bpp) {
            case 8:
                if (row[x] >= table.size())
                    return QStringLiteral("index %1 past a colour table of %2").arg(row[x]).arg(table.size());
                out.fields << table[row[x]];
                // Continues the pixel loop, skipping the unpacking by shift and width below.
                continue;
            case 16:
                v = quint32(row[2 * x] | row[2 * x + 1] << 8);
                break;
            case 24:
                v = quint32(row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16);
                break;
            default:
                v = qFromLittleEndian<quint32>(row + 4 * x);
                break;
            }
            // Moves each field to its place in the packed value: the 5-5-5 pixel 0x7C00 has red 31
            // at shift 10, which becomes 31 << 20.
            quint32 f = 0;
            for (int c = 0; c < 3; ++c)
                f |= ((v >> shift[c]) & ((quint32(1) << bits[c]) - 1)) << (20 - 10 * c);
            out.fields << f;
        }
    }
    return {};
}

} // namespace fuzz

#include <QImage>

namespace fuzz {

// Whether a BMP file shows the picture's pixels: 16-bit pictures as 5-5-5
// (green's lowest bit dropped) unless the file keeps 5-6-5, 10-bit pictures
// narrowed to 8 bits; an empty string, or what differs.
inline QString CompareBmp(const QImage &image, const QByteArray &file, bool keeps565)
{
    BmpPicture read;
    const QString error = ReadBmp(file, read);
    if (!error.isEmpty())
        return error;
    if (read.width != image.width() || read.height != image.height())
        return QStringLiteral("size %1 x %2").arg(read.width).arg(read.height);
    const bool rgb16 = image.format() == QImage::Format_RGB16;
    const bool sixteen = rgb16 || image.format() == QImage::Format_RGB555;
    const int green = rgb16 && keeps565 ? 6 : sixteen ? 5 : 8;
    const int other = sixteen ? 5 : 8;
    // Widths must agree before values are compared, since the fields are unexpanded. The file's
    // bits per pixel are not compared, so a 24-bit file can match a 32-bit image.
    if (read.redBits != other || read.greenBits != green || read.blueBits != other)
        return QStringLiteral("fields of %1-%2-%3 bits").arg(read.redBits).arg(read.greenBits).arg(read.blueBits);
    const auto fields = [](uint r, uint g, uint b) { return quint32(r << 20 | g << 10 | b); };
    const QList<QRgb> palette = image.colorTable();
    for (int y = 0; y < image.height(); ++y) {
        const uchar *line = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            quint32 want;
            // Stays 0 for 24-bit and palette images, whose cases read the bytes of the row
            // directly.
            const uint v = sixteen ? reinterpret_cast<const quint16 *>(line)[x]
                                   : image.depth() == 32 ? reinterpret_cast<const quint32 *>(line)[x] : 0;
            switch (image.format()) {
            case QImage::Format_RGB32:
                want = fields(qRed(v), qGreen(v), qBlue(v));
                break;
            case QImage::Format_RGB30:
                // Keeps the top 8 of each 10 bits: red starts at bit 20, so a shift of 22 drops
                // its lowest two.
                want = fields(v >> 22 & 255, v >> 12 & 255, v >> 2 & 255);
                break;
            case QImage::Format_BGR888:
                want = fields(line[3 * x + 2], line[3 * x + 1], line[3 * x]);
                break;
            case QImage::Format_RGB16:
                // Green shifts by 0 when 6 bits are kept and by 1 when 5 are, so 63 becomes 31.
                want = fields(v >> 11, ((v >> 5) & 63) >> (6 - green), v & 31);
                break;
            case QImage::Format_RGB555:
                want = fields((v >> 10) & 31, (v >> 5) & 31, v & 31);
                break;
            default: {
                // An index past the palette yields 0, which compares as black.
                const QRgb c = palette.value(line[x]);
                want = fields(qRed(c), qGreen(c), qBlue(c));
                break;
            }
            }
            // The size check above keeps this index inside the list, which runs top row first like
            // the image.
            const quint32 got = read.fields[qsizetype(y) * image.width() + x];
            if (got != want)
                return QStringLiteral("pixel %1,%2 reads %3, is %4").arg(x).arg(y).arg(got, 8, 16).arg(want, 8, 16);
        }
    }
    return {};
}

} // namespace fuzz
