// PNG files as programs that we did not write read them: ImageMagick,
// gdk-pixbuf and Qt see exactly the picture's pixels at every depth a screen
// gives: 32 and 24 bits, 16 in both layouts, 10 bits a channel (kept at 16 bits
// a channel) and 8 with a palette.
#include "files/PictureFile.h"
#include "files/PngWriter.h"
#include "TestSupport.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <zlib.h>

Q_DECLARE_METATYPE(QImage::Format)

namespace {

// A colour as a reader gives it, each channel at 16 bits (8-bit channels
// widened as 16-bit PNGs widen them, v * 257).
struct Rgb16 {
    quint16 r = 0, g = 0, b = 0;
    bool operator==(const Rgb16 &o) const { return r == o.r && g == o.g && b == o.b; }
};

char *toString(const Rgb16 &c)
{
    return qstrdup(qPrintable(QStringLiteral("%1,%2,%3").arg(c.r).arg(c.g).arg(c.b)));
}

Rgb16 eight(uint r, uint g, uint b)
{
    return {quint16(r * 257), quint16(g * 257), quint16(b * 257)};
}

// Channels of fewer bits go to 8 (or 16) with their high bits repeated below,
// the widening that narrowing undoes: 5 bits x become x << 3 | x >> 2.
uint widen(uint value, int bits, int to)
{
    uint wide = 0;
    for (int filled = 0; filled < to; filled += bits)
        wide = wide << bits | value;
    const int extra = ((to + bits - 1) / bits) * bits - to;
    return wide >> extra;
}

// Varied pixels of the format, and the colours a reader should see, top row first.
QImage makePicture(QImage::Format format, int width, int height, int paletteSize, QList<Rgb16> *colours)
{
    QImage image(width, height, format);
    quint32 seed = quint32(width * 7919 + height * 31 + int(format));
    auto next = [&seed] { seed = seed * 1664525u + 1013904223u; return seed; };
    QList<QRgb> palette;
    for (int i = 0; i < paletteSize; ++i)
        palette << (next() | 0xFF000000);
    if (format == QImage::Format_Indexed8)
        image.setColorTable(palette);
    quint32 v = 0;
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            // Runs of one colour now and then, as screens have them.
            if ((x / 3) % 4 != 0 || x == 0)
                v = next() ^ (next() >> 13);
            switch (format) {
            case QImage::Format_RGB32:
                qToLittleEndian(v, line + 4 * x);
                *colours << eight(v >> 16 & 255, v >> 8 & 255, v & 255);
                break;
            case QImage::Format_RGB30:
                qToLittleEndian(v, line + 4 * x);
                *colours << Rgb16{quint16(widen(v >> 20 & 1023, 10, 16)), quint16(widen(v >> 10 & 1023, 10, 16)),
                                  quint16(widen(v & 1023, 10, 16))};
                break;
            case QImage::Format_BGR888: // blue, green, red in memory
                line[3 * x] = uchar(v);
                line[3 * x + 1] = uchar(v >> 8);
                line[3 * x + 2] = uchar(v >> 16);
                *colours << eight(v >> 16 & 255, v >> 8 & 255, v & 255);
                break;
            case QImage::Format_RGB16:
                qToLittleEndian(quint16(v), line + 2 * x);
                *colours << eight(widen(v >> 11 & 31, 5, 8), widen(v >> 5 & 63, 6, 8), widen(v & 31, 5, 8));
                break;
            case QImage::Format_RGB555:
                qToLittleEndian(quint16(v & 0x7FFF), line + 2 * x);
                *colours << eight(widen(v >> 10 & 31, 5, 8), widen(v >> 5 & 31, 5, 8), widen(v & 31, 5, 8));
                break;
            default: {
                line[x] = uchar(v % uint(paletteSize));
                const QRgb c = palette[line[x]];
                *colours << eight(qRed(c), qGreen(c), qBlue(c));
            }
            }
        }
    }
    return image;
}

// The colours as ImageMagick decodes the file at 16 bits a channel.
QList<Rgb16> magickColours(const QString &file, QString *identity)
{
    QProcess p;
    p.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%m %w %h %z"), file});
    p.waitForFinished(kt::WaitTimeoutMs);
    *identity = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    p.start(QStringLiteral("convert"), {file, QStringLiteral("-depth"), QStringLiteral("16"), QStringLiteral("-endian"),
                                        QStringLiteral("MSB"), QStringLiteral("rgb:-")});
    p.waitForFinished(kt::WaitTimeoutMs);
    const QByteArray rgb = p.readAllStandardOutput();
    const auto channel = [&](qsizetype at) { return quint16(uchar(rgb[at]) << 8 | uchar(rgb[at + 1])); };
    QList<Rgb16> colours;
    for (qsizetype i = 0; i + 5 < rgb.size(); i += 6)
        colours << Rgb16{channel(i), channel(i + 2), channel(i + 4)};
    return colours;
}

// The colours as gdk-pixbuf decodes the file (8 bits a channel: the high
// byte of 16), by way of its pixdata dump; empty when it cannot read it.
QList<Rgb16> pixbufColours(const QString &file, const QString &dump, QSize *size)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("gdk-pixbuf-pixdata"));
    if (tool.isEmpty())
        return {};
    QProcess p;
    p.start(tool, {file, dump});
    p.waitForFinished(kt::WaitTimeoutMs);
    QFile f(dump);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = f.readAll();
    if (data.size() < 24 || !data.startsWith("GdkP"))
        return {};
    const quint32 type = qFromBigEndian<quint32>(data.constData() + 8);
    const int channels = (type & 0xFF) == 2 ? 4 : 3;
    const int stride = int(qFromBigEndian<quint32>(data.constData() + 12));
    *size = QSize(int(qFromBigEndian<quint32>(data.constData() + 16)), int(qFromBigEndian<quint32>(data.constData() + 20)));
    QList<Rgb16> colours;
    for (int y = 0; y < size->height(); ++y)
        for (int x = 0; x < size->width(); ++x) {
            const qsizetype at = 24 + qsizetype(y) * stride + qsizetype(x) * channels;
            if (at + 3 > data.size())
                return colours;
            colours << eight(uchar(data[at]), uchar(data[at + 1]), uchar(data[at + 2]));
        }
    return colours;
}

// The chunks of a PNG file by type, in order.
QList<QPair<QByteArray, QByteArray>> chunks(const QByteArray &png)
{
    QList<QPair<QByteArray, QByteArray>> list;
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const qsizetype length = qFromBigEndian<quint32>(png.constData() + at);
        list << qMakePair(png.mid(at + 4, 4), png.mid(at + 8, length));
        at += 12 + length;
    }
    return list;
}

QList<Rgb16> toEight(const QList<Rgb16> &colours)
{
    QList<Rgb16> list;
    for (const Rgb16 &c : colours)
        list << eight(c.r >> 8, c.g >> 8, c.b >> 8);
    return list;
}

// The zlib stream of a PNG (its IDAT chunks joined) inflated by zlib, which
// checks the header and the Adler-32 trailer; "<error>" when zlib finds it
// unsound or bytes follow its end.
QByteArray inflated(const QByteArray &png, qsizetype expected)
{
    QByteArray stream;
    for (const auto &chunk : chunks(png))
        if (chunk.first == "IDAT")
            stream += chunk.second;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return "<error>";
    QByteArray out(expected + 1, Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef *>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int result = inflate(&z, Z_FINISH);
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    out.truncate(out.size() - qsizetype(z.avail_out));
    inflateEnd(&z);
    return whole ? out : QByteArray("<error>");
}

} // namespace

class TestPngWriter : public QObject {
    Q_OBJECT
private slots:
    void pixelsReadBack_data();
    void pixelsReadBack();
    void stripesJoinIntoOneStream_data();
    void stripesJoinIntoOneStream();

private:
    QTemporaryDir m_dir;
};

void TestPngWriter::pixelsReadBack_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("paletteSize");
    QTest::addColumn<int>("bits");         // a channel in the file
    QTest::addColumn<QByteArray>("sBIT");  // significant bits noted, empty: none
    QTest::newRow("depth 24 (32 bits a pixel), 1 px") << QImage::Format_RGB32 << 1 << 1 << 0 << 8 << QByteArray();
    QTest::newRow("depth 24 (32 bits a pixel), 4 px") << QImage::Format_RGB32 << 4 << 2 << 0 << 8 << QByteArray();
    QTest::newRow("depth 24 (32 bits a pixel), 9 px") << QImage::Format_RGB32 << 9 << 2 << 0 << 8 << QByteArray();
    QTest::newRow("depth 24 (32 bits a pixel), stripes side by side")
        << QImage::Format_RGB32 << 1001 << 300 << 0 << 8 << QByteArray();
    QTest::newRow("depth 24 (24 bits a pixel)") << QImage::Format_BGR888 << 37 << 70 << 0 << 8 << QByteArray();
    QTest::newRow("depth 16, 5-6-5") << QImage::Format_RGB16 << 333 << 130 << 0 << 8 << QByteArray("\5\6\5");
    QTest::newRow("depth 15, 5-5-5") << QImage::Format_RGB555 << 5 << 3 << 0 << 8 << QByteArray("\5\5\5");
    QTest::newRow("depth 30, 10 bits a channel") << QImage::Format_RGB30 << 257 << 129 << 0 << 16 << QByteArray("\12\12\12");
    QTest::newRow("depth 8, palette of 3") << QImage::Format_Indexed8 << 5 << 3 << 3 << 8 << QByteArray();
    QTest::newRow("depth 8, palette of 256") << QImage::Format_Indexed8 << 300 << 200 << 256 << 8 << QByteArray();
}

void TestPngWriter::pixelsReadBack()
{
    QFETCH(QImage::Format, format);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, paletteSize);
    QFETCH(int, bits);
    QFETCH(QByteArray, sBIT);
    QList<Rgb16> colours;
    TBitmap bitmap;
    bitmap.setImage(makePicture(format, width, height, paletteSize, &colours));
    const QString file = m_dir.filePath(QStringLiteral("bild.png"));
    SaveBitmapToFile(bitmap, file);
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray png = f.readAll();
    QCOMPARE(png, EncodePng(bitmap.Image()));

    // The header says what the file holds.
    const auto list = chunks(png);
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(list.first().first, QByteArray("IHDR"));
    QCOMPARE(list.last().first, QByteArray("IEND"));
    const QByteArray ihdr = list.first().second;
    QCOMPARE(qFromBigEndian<quint32>(ihdr.constData()), quint32(width));
    QCOMPARE(qFromBigEndian<quint32>(ihdr.constData() + 4), quint32(height));
    QCOMPARE(int(ihdr[8]), bits);
    QCOMPARE(int(ihdr[9]), paletteSize ? 3 : 2); // palette or RGB
    QByteArray significant;
    for (const auto &chunk : list)
        if (chunk.first == "sBIT")
            significant = chunk.second;
    QCOMPARE(significant, sBIT);

    QString identity;
    QCOMPARE(magickColours(file, &identity), colours);
    QCOMPARE(identity, QStringLiteral("PNG %1 %2 %3").arg(width).arg(height).arg(bits));

    QSize size;
    const QList<Rgb16> pixbuf = pixbufColours(file, m_dir.filePath(QStringLiteral("bild.pixdata")), &size);
    QVERIFY2(!pixbuf.isEmpty(), "gdk-pixbuf-pixdata (libgdk-pixbuf2.0-bin) read the file");
    QCOMPARE(size, QSize(width, height));
    QCOMPARE(pixbuf, toEight(colours));

    const QImage qt(file);
    QCOMPARE(qt.size(), QSize(width, height));
    QList<Rgb16> read;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QRgba64 c = qt.pixelColor(x, y).rgba64();
            read << Rgb16{c.red(), c.green(), c.blue()};
        }
    QCOMPARE(read, colours);
}

void TestPngWriter::stripesJoinIntoOneStream_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("pixels"); // "random", "rows alike", "one colour"
    QTest::newRow("one row") << 7 << 1 << "random";
    QTest::newRow("63 rows") << 5 << 63 << "random";
    QTest::newRow("65 rows") << 5 << 65 << "random";
    QTest::newRow("many stripes of random pixels") << 300 << 1031 << "random";
    // Every row the row above again: a compressor would gladly refer back
    // across a stripe's start, where the stream of that stripe has no past.
    QTest::newRow("rows alike") << 4001 << 700 << "rows alike";
    QTest::newRow("one colour, rows longer than the window") << 20000 << 300 << "one colour";
    QTest::newRow("a 4K screen") << 3840 << 2160 << "rows alike";
}

// Stripes compressed side by side make one sound zlib stream, with the
// Adler-32 of all the rows: zlib inflates it to exactly the picture's rows,
// each after its filter byte.
void TestPngWriter::stripesJoinIntoOneStream()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, pixels);
    QImage image(width, height, QImage::Format_RGB32);
    quint32 seed = 7;
    QByteArray rows(qsizetype(height) * (1 + 3 * width), Qt::Uninitialized);
    char *row = rows.data();
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            line[x] = pixels == QLatin1String("one colour") ? 0xFF3366CC
                      : pixels == QLatin1String("rows alike") ? QRgb(0xFF000000u | quint32(x) * 2654435761u >> 8)
                                                              : (seed >> 8 | 0xFF000000);
        }
        *row++ = 0; // no filter
        for (int x = 0; x < width; ++x) {
            *row++ = char(qRed(line[x]));
            *row++ = char(qGreen(line[x]));
            *row++ = char(qBlue(line[x]));
        }
    }
    const QByteArray png = EncodePng(image);
    QVERIFY(!png.isEmpty());
    QVERIFY(inflated(png, rows.size()) == rows);
}

KF_TEST_MAIN(TestPngWriter)
#include "tst_pngwriter.moc"
