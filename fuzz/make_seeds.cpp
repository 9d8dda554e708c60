// Writes the fuzzers' seeds into corpus/<target>/:
//   kf_fuzz_seeds capture DIR NAME  a real capture of the X server's screen (run it
//                                   on an Xvfb of each depth): what the clipboard then
//                                   holds (our form, the helper's PNG and BMP) and the
//                                   saved file;
//   kf_fuzz_seeds hostile DIR       the hostile cases found so far, and texts for
//                                   the percentage.
#include "files/BmpWriter.h"
#include "clipboard/ClipboardWire.h"
#include "Offer.h"
#include "Unit1.h"
#include "screen/Screen.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QtEndian>
#include <cstdio>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>
#include <zlib.h>

namespace {

// Set in main() before either mode runs; write() builds each path from it.
QString corpus;

// Makes the target's directory on demand and replaces a file of the same name. A failed open or a
// short write ends the process with status 1, so callers have no result to check.
void write(const char *target, const QString &name, const QByteArray &bytes)
{
    const QString dir = corpus + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(dir);
    QFile f(dir + QLatin1Char('/') + name);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "kf_fuzz_seeds: cannot write %s\n", qPrintable(f.fileName()));
        std::exit(1);
    }
}

// Takes the row length from wire::BytesPerLine, not from QImage's own stride. The picture itself
// is not checked, which hostile() relies on to write forms whose indices have no palette entry.
QByteArray exactForm(const QImage &image)
{
    QByteArray form = wire::Header(image);
    for (int y = 0; y < image.height(); ++y)
        form.append(reinterpret_cast<const char *>(image.constScanLine(y)),
                    wire::BytesPerLine(image.width(), image.format()));
    return form;
}

// These three targets take the exact form; fuzz_bmp_writer picks its decoder by the KFB1 mark at
// the start, not by the file's name.
void writeExact(const QString &name, const QByteArray &form)
{
    for (const char *target : {"fuzz_clipboard_exact", "fuzz_clipboard_helper", "fuzz_bmp_writer"})
        write(target, name + QStringLiteral(".kfb"), form);
}

// Both targets choose the screen format from the file's length modulo 5, so a seed that changes
// length may be converted for another screen: 33 bytes give 33 % 5 = 3, the 10-bit one.
void writePicture(const QString &name, const QByteArray &bytes)
{
    for (const char *target : {"fuzz_clipboard_picture", "fuzz_bmp_writer"})
        write(target, name, bytes);
}

// Coloured bars and a few single pixels on the root window, in colours the
// display's colormap gives, then the program's own grab of it.
int capture(const QString &name)
{
    // A null name means the display in DISPLAY. xcb_connect returns an object even on failure, so
    // the error has to be asked for separately.
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    const uint16_t colours[][3] = {{65535, 0, 0},     {0, 65535, 0},         {0, 0, 65535},
                                   {65535, 65535, 0}, {30000, 30000, 30000}, {65535, 65535, 65535},
                                   {0, 0, 0},         {40000, 10000, 50000}};
    // Bar i covers columns 2i and 2i + 1. Later bars paint over the earlier dots, and dot 4 has
    // its own bar's colour, so the dots that stand out are those of 5, 6 and 7, at (7,5), (6,6)
    // and (5,7).
    for (int i = 0; i < 8; ++i) {
        std::unique_ptr<xcb_alloc_color_reply_t, decltype(&std::free)> colour(
            xcb_alloc_color_reply(c, xcb_alloc_color(c, s->default_colormap, colours[i][0], colours[i][1],
                                                     colours[i][2]),
                                  nullptr),
            &std::free);
        if (!colour)
            return 1;
        const uint32_t pixel = colour->pixel;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t bar{int16_t(2 * i), 0, 2, 9};
        xcb_poly_fill_rectangle(c, s->root, gc, 1, &bar);
        const xcb_point_t dot{int16_t(12 - i), int16_t(i)};
        xcb_poly_point(c, XCB_COORD_MODE_ORIGIN, s->root, gc, 1, &dot);
    }
    // Waiting for a reply forces the queued drawing out and has the server process it first;
    // without this the grab could read the screen before the bars are there.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    UseScreenFormatForNewBitmaps();
    TBitmap bitmap;
    // A true result counts as failure here.
    if (CaptureScreenRect(1, 0, 13, 9, bitmap))
        return 1;
    // What the helper serves, and the saved file.
    helper::Offer offer;
    offer.image = pixels::RowsOf(bitmap.Image());
    offer.pngAtom = 1;
    offer.bmpAtom = 2;
    QByteArray png, bmp;
    xcb_atom_t type = 0;
    // Both conversions come before the first seed is written, so a failure here leaves no half set
    // for this name.
    if (!offer.convert(offer.pngAtom, png, type) || !offer.convert(offer.bmpAtom, bmp, type))
        return 1;
    writeExact(name, exactForm(bitmap.Image()));
    writePicture(name + QStringLiteral(".png"), png);
    writePicture(name + QStringLiteral(".bmp"), bmp);
    // The saved file holds 16-bit pictures as 5-5-5, while the helper's BMP keeps them as 5-6-5,
    // so on such a screen the two BMP seeds differ.
    writePicture(name + QStringLiteral("-file.bmp"), EncodeBmp(bitmap.Image(), Bmp16::Rgb555));
    xcb_disconnect(c);
    return 0;
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// An 8-bit picture whose indices count up from the first, modulo the count.
QImage indexed(int width, int height, int firstIndex, const QList<QRgb> &palette, int count = 256)
{
    QImage image(width, height, QImage::Format_Indexed8);
    image.setColorTable(palette);
    // Written through scanLine because setPixel refuses an index outside the colour table, and
    // some seeds need just that. With width 5, first index 0 and count 5, pixel (4,2) gets 14 % 5
    // = 4.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = uchar((firstIndex + x + y * width) % count);
    return image;
}

// Works on its own copy, so one valid file serves for several variants and calls can be nested to
// patch two fields. The four bytes from the offset on must lie inside the data.
QByteArray le32(QByteArray bytes, int at, quint32 value)
{
    qToLittleEndian(value, bytes.data() + at);
    return bytes;
}

// A PNG chunk with its CRC.
QByteArray chunk(const char *type, const QByteArray &data)
{
    // The length counts the data alone, while the CRC covers type and data. The type must have
    // four characters.
    QByteArray out(4, 0);
    qToBigEndian(quint32(data.size()), out.data());
    const QByteArray body = QByteArray(type, 4) + data;
    out += body;
    QByteArray crc(4, 0);
    qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size()))),
                 crc.data());
    return out + crc;
}

// A grey PNG of the given size whose rows are all zero: a few kB that decode
// to width × height pixels.
QByteArray pngBomb(quint32 width, quint32 height)
{
    QByteArray header(13, 0);
    qToBigEndian(width, header.data());
    qToBigEndian(height, header.data() + 4);
    header[8] = 8; // grey, 8 bits
    // Each row has one more byte in front for its filter type, here 0 for none: 3000 × 3000 makes
    // 3001 × 3000 = 9,003,000 bytes before packing.
    const QByteArray raw(qsizetype(width + 1) * height, 0);
    uLongf size = compressBound(uLong(raw.size()));
    QByteArray packed(qsizetype(size), 0);
    compress2(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(raw.constData()),
              uLong(raw.size()), 9);
    // compressBound gave only an upper bound; compress2 has since put the real length into size.
    packed.truncate(qsizetype(size));
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", {});
}

int hostile()
{
    const QList<QRgb> five{qRgb(0, 0, 0), qRgb(255, 255, 255), qRgb(200, 30, 30), qRgb(30, 200, 30),
                           qRgb(30, 30, 200)};
    writeExact(QStringLiteral("no-palette"), exactForm(indexed(6, 4, 0, {})));
    // The indices run from 1 to 24, but the palette ends at 4.
    writeExact(QStringLiteral("index-past-palette"), exactForm(indexed(6, 4, 1, five)));
    writeExact(QStringLiteral("short-palette"), exactForm(indexed(5, 3, 0, five, 5)));
    const QByteArray rgb = exactForm(indexed(5, 3, 0, five, 5).convertToFormat(QImage::Format_RGB32));
    // Both fields become 16777216, one more than the longest side fuzz_resize_percent expects to
    // be accepted.
    writeExact(QStringLiteral("huge-claim"), le32(le32(rgb, 4, 1u << 24), 8, 1u << 24));
    writeExact(QStringLiteral("cut-short"), rgb.chopped(5));

    QImage picture(7, 5, QImage::Format_RGB32);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            picture.setPixel(x, y, qRgb(x * 36, y * 50, 128));
    const QByteArray bmp = encoded(picture, "BMP");
    // Offsets in a BMP file: 2 file size, 10 start of the pixels, 18 width, 22 height, 46 number
    // of palette entries used.
    writePicture(QStringLiteral("lying-size.bmp"), le32(le32(bmp, 18, 60000), 22, 60000));
    writePicture(QStringLiteral("lying-offset.bmp"), le32(bmp, 10, 0x7FFFFFF0));
    writePicture(QStringLiteral("lying-file-size.bmp"), le32(bmp, 2, 16));
    // A negative height is valid and means that the rows are stored from the top down.
    writePicture(QStringLiteral("top-down.bmp"), le32(bmp, 22, quint32(-5)));
    writePicture(QStringLiteral("cut-short.bmp"), bmp.chopped(20));
    const QByteArray bmp8 = encoded(indexed(7, 5, 0, five, 5), "BMP");
    // The header now claims two entries while the pixels use indices 0 to 4.
    writePicture(QStringLiteral("palette-index-past-table.bmp"), le32(bmp8, 46, 2));
    writePicture(QStringLiteral("lying-colour-count.bmp"), le32(bmp8, 46, 100000));

    const QByteArray png = encoded(picture, "PNG");
    writePicture(QStringLiteral("truncated.png"), png.left(png.indexOf("IDAT") + 12));
    // The 8-byte signature and the 25-byte IHDR chunk, with nothing after them.
    writePicture(QStringLiteral("header-only.png"), png.left(33));
    QByteArray claiming = png;
    const qsizetype ihdr = claiming.indexOf("IHDR");
    // Replaces the whole chunk of 25 bytes: length, type, 13 bytes of data and CRC. chunk()
    // computes a matching CRC, so that a decoder does not stop at the checksum before it looks at
    // the size.
    claiming.replace(ihdr - 4, 4 + 4 + 13 + 4,
                     chunk("IHDR", QByteArray::fromHex("0000ea600000ea600802000000"))); // 60000 × 60000
    writePicture(QStringLiteral("bomb-claim.png"), claiming);
    // 9,000,000 pixels need 36,000,000 bytes at 4 bytes each, far past the fuzzers' limit of 4
    // MiB.
    writePicture(QStringLiteral("bomb-deflate.png"), pngBomb(3000, 3000));
    writePicture(QStringLiteral("palette.png"), encoded(indexed(7, 5, 0, five, 5), "PNG"));
    // Transparency, laid over white: 8 and 16 bits a channel, and a palette.
    QImage fading(7, 5, QImage::Format_ARGB32), fadingDeep(7, 5, QImage::Format_RGBA64);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            // Opacity falls from 255 at the left to 255 - 6 × 42 = 3 at the right; the 16-bit
            // picture likewise ends at 3.
            fading.setPixel(x, y, qRgba(x * 36, y * 50, 128, 255 - x * 42));
            fadingDeep.setPixelColor(x, y, QColor::fromRgba64(x * 9000, y * 13000, 30000, 65535 - x * 10922));
        }
    writePicture(QStringLiteral("alpha.png"), encoded(fading, "PNG"));
    writePicture(QStringLiteral("alpha-16-bits.png"), encoded(fadingDeep, "PNG"));
    QImage clear = indexed(7, 5, 0, five, 5);
    clear.setColor(0, qRgba(0, 0, 0, 0));
    clear.setColor(2, qRgba(200, 30, 30, 128));
    writePicture(QStringLiteral("palette-alpha.png"), encoded(clear, "PNG"));

    int n = 0;
    // File names follow the position in this list, so a text inserted in the middle renames the
    // later seeds. On the 5 × 7 picture, "-50" gives -2.5, rounded to -2, an invalid size;
    // "100000" gives 5000 × 7000, too large; "1e400" is beyond double and leaves the size as it
    // was.
    for (const char *text : {"50", "50,5", "50.5", "1e2", "-50", "0", "1e-1", "1E+2", " 200 ", "abc", "",
                             "1e18", "1e400", "100000", "1.000", "+.5e1", "9223372036854775807"})
        write("fuzz_resize_percent", QStringLiteral("text-%1").arg(++n, 2, 10, QLatin1Char('0')), text);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3) {
        corpus = QString::fromLocal8Bit(argv[2]);
        if (argc == 4 && !std::strcmp(argv[1], "capture"))
            return capture(QString::fromLocal8Bit(argv[3]));
        if (argc == 3 && !std::strcmp(argv[1], "hostile"))
            return hostile();
    }
    // Wrong arguments end with 2, a failed capture or write with 1.
    std::fprintf(stderr, "usage: kf_fuzz_seeds capture DIR NAME | hostile DIR\n");
    return 2;
}
