// BMP files as other programs read them: headers byte by byte, pixels through
// ImageMagick and Qt's reader, at every depth a screen gives; the file a save
// writes is the encoder's bytes.
#include "files/BmpWriter.h"
#include "files/PictureFile.h"
#include "base/Exceptions.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtEndian>

#include <memory>
#include <sys/stat.h>

// QTest::addColumn and QFETCH pass test data through QVariant, which can carry these enums once
// they are declared as meta-types.
Q_DECLARE_METATYPE(QImage::Format)
Q_DECLARE_METATYPE(Bmp16)

namespace {

// A picture and the colours a reader should see in its file, top row first.
// Readers widen 5 and 6 bits to 8 in their own ways: only the stored bits count.
struct Picture {
    TBitmap bitmap;
    QList<QRgb> colours;
    // Mask for the bits worth comparing: the default drops just the top byte, and 16-bit pictures
    // also drop the low bits that the file cannot hold.
    QRgb stored = 0xFFFFFF;
};

// Varied pixels, including the bits a file must not carry (the fourth byte of
// 32-bit pixels).
Picture makePicture(QImage::Format format, int width, int height, int paletteSize = 0, Bmp16 sixteen = Bmp16::Rgb555)
{
    QImage image(width, height, format);
    // The seed depends on nothing but the arguments, so a failing row fails again with the same
    // pixels.
    quint32 seed = quint32(width * 7919 + height * 31 + int(format));
    // The shift drops the low bits of the generator, which repeat after short cycles, and leaves
    // 24 usable bits.
    auto next = [&seed] { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
    QList<QRgb> palette;
    for (int i = 0; i < paletteSize; ++i)
        palette << (next() | 0xFF000000);
    if (format == QImage::Format_Indexed8)
        image.setColorTable(palette);
    Picture p;
    // Five stored bits widen to the mask F8 and six to FC, so green keeps one more bit when 5-6-5
    // pixels are written with masks. The same pixels written as 5-5-5 lose that bit.
    if (format == QImage::Format_RGB16 || format == QImage::Format_RGB555)
        p.stored = sixteen == Bmp16::Bitfields565 && format == QImage::Format_RGB16 ? 0xF8FCF8 : 0xF8F8F8;
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            // One call gives 24 bits; the shifted second call fills the top byte too, so 32-bit
            // pixels get a fourth byte that is usually not zero.
            const quint32 r = next() ^ (next() << 16);
            switch (format) {
            case QImage::Format_RGB32:
                qToLittleEndian(r, line + 4 * x);
                p.colours << r;
                break;
            case QImage::Format_BGR888:
                // The bytes lie blue, green, red, which matches the low three bytes of a QRgb, so
                // r itself serves as the expected colour.
                line[3 * x] = uchar(r);
                line[3 * x + 1] = uchar(r >> 8);
                line[3 * x + 2] = uchar(r >> 16);
                p.colours << r;
                break;
            case QImage::Format_RGB16: {
                const quint16 v = quint16(r);
                qToLittleEndian(v, line + 2 * x);
                // 5-5-5 keeps the upper five of the six green bits
                const int g = sixteen == Bmp16::Bitfields565 ? ((v >> 5) & 63) << 2 : ((v >> 6) & 31) << 3;
                // With v = 0x0020, just the lowest green bit is set: the 5-6-5 branch gives green
                // 4, the 5-5-5 branch gives 0.
                p.colours << qRgb((v >> 11) << 3, g, (v & 31) << 3);
                break;
            }
            case QImage::Format_RGB555: {
                const quint16 v = quint16(r & 0x7FFF);
                qToLittleEndian(v, line + 2 * x);
                p.colours << qRgb((v >> 10) << 3, ((v >> 5) & 31) << 3, (v & 31) << 3);
                break;
            }
            // One byte per pixel, an index into the palette. With three colours the indexes stay
            // within 0 to 2, so none points past the table.
            default:
                line[x] = uchar(r % uint(paletteSize));
                p.colours << palette[line[x]];
                break;
            }
        }
    }
    // Clears the alpha that qRgb and the palette set as well as the random top byte of 32-bit
    // pixels. Readers' colours go through the same mask before they are compared.
    for (QRgb &c : p.colours)
        c &= p.stored;
    p.bitmap.setImage(image);
    return p;
}

// Lowest byte first: le(40, 4) gives 28 00 00 00. Bytes past the fourth are zero, since shifting a
// 32-bit value by 32 or more is undefined.
QByteArray le(quint32 v, int bytes)
{
    QByteArray b;
    for (int i = 0; i < bytes; ++i)
        b += char(i < 4 ? v >> (8 * i) : 0);
    return b;
}

// A file that cannot be opened gives a text instead of an empty array, so it cannot pass for an
// empty file.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Pixels as ImageMagick decodes the file, 8 bits per channel.
QList<QRgb> magickColours(const QString &file, QRgb stored, QString *identity)
{
    QProcess p;
    p.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%w %h %z"), file});
    p.waitForFinished(kt::WaitTimeoutMs);
    *identity = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    // The rgb: output is bare triples, top row first, without header or row padding, so its order
    // matches Picture::colours. The same QProcess is used again, which requires the identify run
    // to have ended.
    p.start(QStringLiteral("convert"), {file, QStringLiteral("-depth"), QStringLiteral("8"), QStringLiteral("rgb:-")});
    p.waitForFinished(kt::WaitTimeoutMs);
    const QByteArray rgb = p.readAllStandardOutput();
    QList<QRgb> colours;
    for (qsizetype i = 0; i + 2 < rgb.size(); i += 3)
        colours << (qRgb(uchar(rgb[i]), uchar(rgb[i + 1]), uchar(rgb[i + 2])) & stored);
    return colours;
}

} // namespace

class TestBmpWriter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void depthsAndWidths_data();
    void depthsAndWidths();
    void tenBitsNarrowed_data();
    void tenBitsNarrowed();
    void emptyBitmapRefused();

private:
    // Made anew by init() and removed with its contents by cleanup(), so each data row can use the
    // same file name without meeting an earlier file.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString &name) const { return m_dir->filePath(name); }
};

void TestBmpWriter::initTestCase()
{
    ::umask(022); // the mode new files are expected to get
}

void TestBmpWriter::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestBmpWriter::cleanup()
{
    m_dir.reset();
}

// Small widths go through the padding cases. The three rows named for several batches each hold
// about 1.2 MB of pixels: 4004 x 300, 3004 x 400 and 2004 x 600 bytes. Shrinking them may lose
// that case.
void TestBmpWriter::depthsAndWidths_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<Bmp16>("sixteen");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("paletteSize");
    QTest::addColumn<int>("bpp");
    const auto R555 = Bmp16::Rgb555, B565 = Bmp16::Bitfields565;
    QTest::newRow("32 bpp, 1 px") << QImage::Format_RGB32 << R555 << 1 << 3 << 0 << 32;
    QTest::newRow("32 bpp, 3 px") << QImage::Format_RGB32 << R555 << 3 << 4 << 0 << 32;
    QTest::newRow("32 bpp, 6 px") << QImage::Format_RGB32 << R555 << 6 << 2 << 0 << 32;
    QTest::newRow("32 bpp, rows in several batches") << QImage::Format_RGB32 << R555 << 1001 << 300 << 0 << 32;
    QTest::newRow("24 bpp, 1 px: 1 byte padding") << QImage::Format_BGR888 << R555 << 1 << 3 << 0 << 24;
    QTest::newRow("24 bpp, 2 px: 2 bytes padding") << QImage::Format_BGR888 << R555 << 2 << 3 << 0 << 24;
    QTest::newRow("24 bpp, 3 px: 3 bytes padding") << QImage::Format_BGR888 << R555 << 3 << 2 << 0 << 24;
    QTest::newRow("24 bpp, 1001 px, several batches") << QImage::Format_BGR888 << R555 << 1001 << 400 << 0 << 24;
    QTest::newRow("5-6-5 to 5-5-5, 1 px") << QImage::Format_RGB16 << R555 << 1 << 3 << 0 << 16;
    QTest::newRow("5-6-5 to 5-5-5, 2 px: no padding") << QImage::Format_RGB16 << R555 << 2 << 3 << 0 << 16;
    QTest::newRow("5-6-5 to 5-5-5, several batches") << QImage::Format_RGB16 << R555 << 1001 << 600 << 0 << 16;
    QTest::newRow("5-5-5 as it is, 3 px") << QImage::Format_RGB555 << R555 << 3 << 3 << 0 << 16;
    QTest::newRow("5-6-5 with masks, 3 px") << QImage::Format_RGB16 << B565 << 3 << 3 << 0 << 16;
    QTest::newRow("5-6-5 with masks, 64 px") << QImage::Format_RGB16 << B565 << 64 << 64 << 0 << 16;
    // Three colours make a palette of 12 bytes rather than a full 256 entries, and five pixels are
    // padded to eight bytes.
    QTest::newRow("8 bpp, 3 colours, 5 px") << QImage::Format_Indexed8 << R555 << 5 << 3 << 3 << 8;
    QTest::newRow("8 bpp, 256 colours, 2 px") << QImage::Format_Indexed8 << R555 << 2 << 3 << 256 << 8;
    QTest::newRow("8 bpp, 256 colours, 200 px") << QImage::Format_Indexed8 << R555 << 200 << 100 << 256 << 8;
}

void TestBmpWriter::depthsAndWidths()
{
    QFETCH(QImage::Format, format);
    QFETCH(Bmp16, sixteen);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, paletteSize);
    QFETCH(int, bpp);
    const Picture p = makePicture(format, width, height, paletteSize, sixteen);
    QCOMPARE(p.bitmap.BitsPerPixel(), bpp);
    const QString file = path(QStringLiteral("bild.bmp"));
    SaveBitmapToFile(p.bitmap, file, sixteen);
    const QByteArray bytes = readAll(file);
    // Once the file equals the encoder's bytes, the checks below hold for both.
    QCOMPARE(EncodeBmp(p.bitmap.Image(), sixteen), bytes);

    // Headers, byte by byte.
    const bool masks = sixteen == Bmp16::Bitfields565 && format == QImage::Format_RGB16;
    // Rows are rounded up to a multiple of four bytes: 3 pixels at 24 bpp are 72 bits, (72 + 31) /
    // 32 = 3, times 4 is 12 bytes, of which 9 are pixels.
    const int rowBytes = (width * bpp + 31) / 32 * 4;
    // File header, info header, then masks or palette. Three palette colours give 66, and so do
    // the 12 bytes of masks; 256 colours give 1078.
    const int offset = 14 + 40 + (masks ? 12 : 0) + 4 * paletteSize;
    const int size = offset + rowBytes * height;
    QByteArray header = "BM" + le(quint32(size), 4) + le(0, 4) + le(quint32(offset), 4);
    // A positive height means that the bottom row comes first in the file.
    header += le(40, 4) + le(quint32(width), 4) + le(quint32(height), 4) + le(1, 2) + le(quint32(bpp), 2);
    // Compression 3 announces the three colour masks that follow the info header; 0 is plain
    // pixels.
    header += le(masks ? 3 : 0, 4) + le(quint32(rowBytes * height), 4) + le(0, 4) + le(0, 4);
    header += le(quint32(paletteSize), 4) + le(0, 4);
    if (masks)
        header += le(0xF800, 4) + le(0x07E0, 4) + le(0x001F, 4);
    // Entries are blue, green, red, zero. The QByteArray in the middle makes the chain join bytes;
    // two chars added together would give an int.
    for (QRgb c : p.bitmap.Palette())
        header += char(qBlue(c)) + QByteArray(1, char(qGreen(c))) + char(qRed(c)) + char(0);
    // QCOMPARE leaves the function on failure, so the row loops below cannot read past the end of
    // a short file.
    QCOMPARE(bytes.size(), size);
    QCOMPARE(bytes.left(offset).toHex(' '), header.toHex(' '));
    // Padding and the fourth byte of 32-bit pixels are zero.
    for (int r = 0; r < height; ++r) {
        const char *row = bytes.constData() + offset + r * rowBytes;
        // Starts behind the last pixel byte: one pixel at 24 bpp checks byte 3 alone, and at 32
        // bpp there is nothing to check.
        for (int i = width * bpp / 8; i < rowBytes; ++i)
            QCOMPARE(row[i], char(0));
        for (int x = 0; bpp == 32 && x < width; ++x)
            QCOMPARE(row[4 * x + 3], char(0));
    }

    // Two independent readers see the same pixels.
    QImageReader reader(file);
    QCOMPARE(reader.format(), QByteArray("bmp"));
    const QImage decoded = reader.read();
    QVERIFY2(!decoded.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(decoded.size(), QSize(width, height));
    if (paletteSize)
        QCOMPARE(decoded.colorTable(), p.bitmap.Palette());
    QList<QRgb> qtColours;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            qtColours << (decoded.pixel(x, y) & p.stored);
    QCOMPARE(qtColours, p.colours);

    QString identity;
    const QList<QRgb> magick = magickColours(file, p.stored, &identity);
    // Samples are reported as 8 bits deep even for the 16 bpp pictures.
    QCOMPARE(identity, QStringLiteral("%1 %2 8").arg(width).arg(height));
    QCOMPARE(magick, p.colours);
}

void TestBmpWriter::tenBitsNarrowed_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("1 px") << 1 << 3;
    QTest::newRow("3 px") << 3 << 4;
    QTest::newRow("rows in several batches") << 1001 << 300;
}

void TestBmpWriter::tenBitsNarrowed()
{
    // 10 bits a channel, as a depth-30 screen gives them, with top bits of
    // either kind: the file has each channel's high 8 bits, in the plain 32-bit
    // form that every reader shows (Qt's shows wider masks as black).
    QFETCH(int, width);
    QFETCH(int, height);
    QImage image(width, height, QImage::Format_RGB30);
    quint32 seed = quint32(width * 7919 + height);
    QList<quint32> values;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The whole value becomes the pixel, including the two bits above the three 10-bit
            // channels.
            seed = seed * 1664525u + 1013904223u;
            reinterpret_cast<quint32 *>(image.scanLine(y))[x] = seed;
            // Red sits in bits 20 to 29, green in 10 to 19, blue in 0 to 9. Skipping the lowest
            // two bits of each cuts without rounding: 515 becomes 128.
            values << ((seed >> 22 & 255) << 16 | (seed >> 12 & 255) << 8 | (seed >> 2 & 255));
        }
    TBitmap bitmap;
    bitmap.setImage(image);
    QCOMPARE(bitmap.BitsPerPixel(), 32);
    const QString file = path(QStringLiteral("bild.bmp"));
    SaveBitmapToFile(bitmap, file);
    const QByteArray bytes = readAll(file);
    QCOMPARE(EncodeBmp(bitmap.Image()), bytes);
    QCOMPARE(EncodeBmp(bitmap.Image(), Bmp16::Bitfields565), bytes); // the same wherever it goes

    const int offset = 14 + 40, size = offset + 4 * width * height;
    QByteArray header = "BM" + le(quint32(size), 4) + le(0, 4) + le(quint32(offset), 4);
    header += le(40, 4) + le(quint32(width), 4) + le(quint32(height), 4) + le(1, 2) + le(32, 2);
    header += le(0, 4) + le(quint32(4 * width * height), 4) + le(0, 4) + le(0, 4) + le(0, 4) + le(0, 4);
    QCOMPARE(bytes.size(), size);
    QCOMPARE(bytes.left(offset).toHex(' '), header.toHex(' '));
    QList<quint32> inFile;
    // File rows run bottom up, so with height 3 the top row is read from file row 2. All 32 bits
    // are compared, so a fourth byte other than zero fails here.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            inFile << qFromLittleEndian<quint32>(bytes.constData() + offset + 4 * ((height - 1 - y) * width + x));
    QCOMPARE(inFile, values);

    // Qt and ImageMagick read those colours.
    const QImage qt(file);
    // A file Qt cannot load gives a null image, which stops here before pixel() is called on it.
    QCOMPARE(qt.size(), QSize(width, height));
    QList<quint32> read;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            read << (qt.pixel(x, y) & 0xFFFFFF);
    QCOMPARE(read, values);
    QProcess p;
    p.start(QStringLiteral("convert"), {file, QStringLiteral("-depth"), QStringLiteral("8"), QStringLiteral("rgb:-")});
    QVERIFY(p.waitForFinished(kt::WaitTimeoutMs));
    const QByteArray rgb = p.readAllStandardOutput();
    // The exact size lets the loop below take whole triples without a bounds check.
    QCOMPARE(rgb.size(), 3 * width * height);
    QList<quint32> magick;
    for (qsizetype i = 0; i < rgb.size(); i += 3)
        magick << (quint32(uchar(rgb[i])) << 16 | quint32(uchar(rgb[i + 1])) << 8 | uchar(rgb[i + 2]));
    QCOMPARE(magick, values);
}

void TestBmpWriter::emptyBitmapRefused()
{
    const QString file = path(QStringLiteral("bild.bmp"));
    TBitmap empty;
    QVERIFY_THROWS_EXCEPTION(Exception, SaveBitmapToFile(empty, file));
    QVERIFY_THROWS_EXCEPTION(Exception, EncodeBmp(empty.Image(), Bmp16::Bitfields565));
    // A refused save must leave nothing behind, not even a hidden temporary file. Without
    // NoDotAndDotDot the list would always hold two entries.
    QVERIFY(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
}

KF_TEST_MAIN(TestBmpWriter)
#include "tst_bmpwriter.moc"
