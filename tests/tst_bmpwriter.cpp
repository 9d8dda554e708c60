// BMP files as other programs read them: headers byte by byte, pixels through
// ImageMagick and Qt's reader, replacing files and links, and failed saves that
// leave the folder as it was.
#include "BmpWriter.h"
#include "Exceptions.h"
#include "TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtEndian>

#include <csignal>
#include <memory>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(QImage::Format)
Q_DECLARE_METATYPE(Bmp16)

namespace {

// A picture and the colours a reader should see in its file, top row first.
// Readers widen 5 and 6 bits to 8 in their own ways: only the stored bits count.
struct Picture {
    TBitmap bitmap;
    QList<QRgb> colours;
    QRgb stored = 0xFFFFFF;
};

// Varied pixels, including the bits a file must not carry (the fourth byte of
// 32-bit pixels).
Picture makePicture(QImage::Format format, int width, int height, int paletteSize = 0, Bmp16 sixteen = Bmp16::Rgb555)
{
    QImage image(width, height, format);
    quint32 seed = quint32(width * 7919 + height * 31 + int(format));
    auto next = [&seed] { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
    QList<QRgb> palette;
    for (int i = 0; i < paletteSize; ++i)
        palette << (next() | 0xFF000000);
    if (format == QImage::Format_Indexed8)
        image.setColorTable(palette);
    Picture p;
    if (format == QImage::Format_RGB16 || format == QImage::Format_RGB555)
        p.stored = sixteen == Bmp16::Bitfields565 && format == QImage::Format_RGB16 ? 0xF8FCF8 : 0xF8F8F8;
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const quint32 r = next() ^ (next() << 16);
            switch (format) {
            case QImage::Format_RGB32:
                qToLittleEndian(r, line + 4 * x);
                p.colours << r;
                break;
            case QImage::Format_BGR888:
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
                p.colours << qRgb((v >> 11) << 3, g, (v & 31) << 3);
                break;
            }
            case QImage::Format_RGB555: {
                const quint16 v = quint16(r & 0x7FFF);
                qToLittleEndian(v, line + 2 * x);
                p.colours << qRgb((v >> 10) << 3, ((v >> 5) & 31) << 3, (v & 31) << 3);
                break;
            }
            default:
                line[x] = uchar(r % uint(paletteSize));
                p.colours << palette[line[x]];
                break;
            }
        }
    }
    for (QRgb &c : p.colours)
        c &= p.stored;
    p.bitmap.setImage(image);
    return p;
}

QByteArray le(quint32 v, int bytes)
{
    QByteArray b;
    for (int i = 0; i < bytes; ++i)
        b += char(v >> (8 * i));
    return b;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &bytes, int mode)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

struct stat statOf(const QString &path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Every entry below a folder, links not followed: a failed save adds none.
QStringList listing(const QString &folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << it.next().mid(folder.size() + 1);
    names.sort();
    return names;
}

// Pixels as ImageMagick decodes the file, 8 bits per channel.
QList<QRgb> magickColours(const QString &file, QRgb stored, QString *identity)
{
    QProcess p;
    p.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%w %h %z"), file});
    p.waitForFinished(30000);
    *identity = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    p.start(QStringLiteral("convert"), {file, QStringLiteral("-depth"), QStringLiteral("8"), QStringLiteral("rgb:-")});
    p.waitForFinished(30000);
    const QByteArray rgb = p.readAllStandardOutput();
    QList<QRgb> colours;
    for (qsizetype i = 0; i + 2 < rgb.size(); i += 3)
        colours << (qRgb(uchar(rgb[i]), uchar(rgb[i + 1]), uchar(rgb[i + 2])) & stored);
    return colours;
}

// Lowers the file size limit for this process; writing past it fails with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = m_old;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_old {};
    void (*m_handler)(int) = nullptr;
};

// A small filesystem, so that writing runs out of space.
class SmallFilesystem {
public:
    explicit SmallFilesystem(const QString &folder) : m_folder(QFile::encodeName(folder))
    {
        QDir().mkpath(folder);
        m_mounted = ::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
    }
    ~SmallFilesystem()
    {
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }

private:
    QByteArray m_folder;
    bool m_mounted = false;
};

} // namespace

class TestBmpWriter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void depthsAndWidths_data();
    void depthsAndWidths();
    void replacesTarget_data();
    void replacesTarget();
    void failedSaveChangesNothing_data();
    void failedSaveChangesNothing();
    void emptyBitmapRefused();

private:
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
    QCOMPARE(EncodeBmp(p.bitmap, sixteen), bytes);

    // Headers, byte by byte.
    const bool masks = sixteen == Bmp16::Bitfields565 && format == QImage::Format_RGB16;
    const int rowBytes = (width * bpp + 31) / 32 * 4;
    const int offset = 14 + 40 + (masks ? 12 : 0) + 4 * paletteSize;
    const int size = offset + rowBytes * height;
    QByteArray header = "BM" + le(quint32(size), 4) + le(0, 4) + le(quint32(offset), 4);
    header += le(40, 4) + le(quint32(width), 4) + le(quint32(height), 4) + le(1, 2) + le(quint32(bpp), 2);
    header += le(masks ? 3 : 0, 4) + le(quint32(rowBytes * height), 4) + le(0, 4) + le(0, 4);
    header += le(quint32(paletteSize), 4) + le(0, 4);
    if (masks)
        header += le(0xF800, 4) + le(0x07E0, 4) + le(0x001F, 4);
    for (QRgb c : p.bitmap.Palette())
        header += char(qBlue(c)) + QByteArray(1, char(qGreen(c))) + char(qRed(c)) + char(0);
    QCOMPARE(bytes.size(), size);
    QCOMPARE(bytes.left(offset).toHex(' '), header.toHex(' '));
    // Padding and the fourth byte of 32-bit pixels are zero.
    for (int r = 0; r < height; ++r) {
        const char *row = bytes.constData() + offset + r * rowBytes;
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
    QCOMPARE(identity, QStringLiteral("%1 %2 8").arg(width).arg(height));
    QCOMPARE(magick, p.colours);
}

void TestBmpWriter::replacesTarget_data()
{
    QTest::addColumn<QStringList>("links");  // "name>text" of each link, made in order
    QTest::addColumn<QString>("saveTo");
    QTest::addColumn<QString>("file");       // the file that gets the picture
    QTest::addColumn<bool>("existed");
    QTest::addColumn<int>("mode");           // before, or the umask's for a new file
    QTest::addColumn<bool>("foreignOwner");
    const QStringList none;
    QTest::newRow("existing file keeps mode and owner") << none << "bild.bmp" << "bild.bmp" << true << 0640 << true;
    QTest::newRow("read-only file stays read-only") << none << "bild.bmp" << "bild.bmp" << true << 0444 << false;
    QTest::newRow("new file gets the umask's mode") << none << "bild.bmp" << "bild.bmp" << false << 0644 << false;
    QTest::newRow("relative link written through")
        << QStringList{"link.bmp>bild.bmp"} << "link.bmp" << "bild.bmp" << true << 0600 << false;
    QTest::newRow("absolute link written through")
        << QStringList{"link.bmp>%1/bild.bmp"} << "link.bmp" << "bild.bmp" << true << 0600 << false;
    QTest::newRow("chain of links into another folder")
        << QStringList{"link.bmp>andere/zwischen.bmp", "andere/zwischen.bmp>bild.bmp"} << "link.bmp"
        << "andere/bild.bmp" << true << 0604 << false;
    QTest::newRow("link to a missing file creates it")
        << QStringList{"link.bmp>neu.bmp"} << "link.bmp" << "neu.bmp" << false << 0644 << false;
}

void TestBmpWriter::replacesTarget()
{
    QFETCH(QStringList, links);
    QFETCH(QString, saveTo);
    QFETCH(QString, file);
    QFETCH(bool, existed);
    QFETCH(int, mode);
    QFETCH(bool, foreignOwner);
    if (::geteuid() != 0 && (foreignOwner || (existed && !(mode & 0200))))
        QSKIP("only root may give files away or replace read-only ones");
    QDir(m_dir->path()).mkdir(QStringLiteral("andere"));
    for (const QString &link : links) {
        const QStringList parts = link.split(QLatin1Char('>'));
        QVERIFY(QFile::link(QString(parts[1]).replace(QLatin1String("%1"), m_dir->path()), path(parts[0])));
    }
    if (existed) {
        QVERIFY(writeFile(path(file), QByteArray(100000, 'x'), mode));
        if (foreignOwner)
            QCOMPARE(::chown(QFile::encodeName(path(file)).constData(), 4321, 4322), 0);
    }
    QStringList expected = listing(m_dir->path());
    if (!existed) {
        expected << file;
        expected.sort();
    }

    const Picture p = makePicture(QImage::Format_RGB32, 7, 5);
    SaveBitmapToFile(p.bitmap, path(saveTo));

    QCOMPARE(readAll(path(file)), EncodeBmp(p.bitmap));
    const struct stat st = statOf(path(file));
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(int(st.st_mode & 07777), mode);
    QCOMPARE(st.st_uid, foreignOwner ? 4321u : ::geteuid());
    QCOMPARE(st.st_gid, foreignOwner ? 4322u : ::getegid());
    for (const QString &link : links) {
        const QStringList parts = link.split(QLatin1Char('>'));
        QCOMPARE(QFileInfo(path(parts[0])).symLinkTarget(),
                 QFileInfo(QFileInfo(path(parts[0])).absolutePath(),
                           QString(parts[1]).replace(QLatin1String("%1"), m_dir->path()))
                     .absoluteFilePath());
    }
    QCOMPARE(listing(m_dir->path()), expected);
}

void TestBmpWriter::failedSaveChangesNothing_data()
{
    QTest::addColumn<QString>("target");   // %1: the test's folder
    QTest::addColumn<bool>("existing");    // a file is there before
    QTest::addColumn<int>("sizeLimit");    // of files, in bytes; 0: none
    QTest::addColumn<bool>("smallDisk");   // the target's folder holds 64 KiB
    QTest::addColumn<bool>("stopsPartWay"); // else: cannot be created
    QTest::newRow("folder missing") << "%1/fehlt/bild.bmp" << false << 0 << false << false;
    QTest::newRow("under /proc") << "/proc/kachelfang-test.bmp" << false << 0 << false << false;
    QTest::newRow("under /sys") << "/sys/kachelfang-test.bmp" << false << 0 << false << false;
    QTest::newRow("a folder is the target") << "%1/ordner" << false << 0 << false << false;
    QTest::newRow("path ends in a slash") << "%1/bild.bmp/" << true << 0 << false << false;
    QTest::newRow("links in a circle") << "%1/kreis" << false << 0 << false << false;
    QTest::newRow("empty path") << "" << false << 0 << false << false;
    QTest::newRow("size limit within the header") << "%1/bild.bmp" << true << 20 << false << true;
    QTest::newRow("size limit within the pixels") << "%1/bild.bmp" << true << 40000 << false << true;
    QTest::newRow("size limit, new file") << "%1/bild.bmp" << false << 40000 << false << true;
    QTest::newRow("disk full") << "%1/klein/bild.bmp" << true << 0 << true << true;
}

void TestBmpWriter::failedSaveChangesNothing()
{
    QFETCH(QString, target);
    QFETCH(bool, existing);
    QFETCH(int, sizeLimit);
    QFETCH(bool, smallDisk);
    QFETCH(bool, stopsPartWay);
    target.replace(QLatin1String("%1"), m_dir->path());
    QDir(m_dir->path()).mkdir(QStringLiteral("ordner"));
    QVERIFY(QFile::link(path(QStringLiteral("kreis")), path(QStringLiteral("kreis"))));
    std::unique_ptr<SmallFilesystem> disk;
    if (smallDisk) {
        disk = std::make_unique<SmallFilesystem>(path(QStringLiteral("klein")));
        if (!disk->mounted())
            QSKIP("no small filesystem can be mounted here");
    }
    const QString file = target.endsWith(QLatin1Char('/')) ? target.chopped(1) : target;
    const QByteArray old(1000, 'x');
    if (existing)
        QVERIFY(writeFile(file, old, 0640));
    const QStringList before = listing(m_dir->path());

    const Picture p = makePicture(QImage::Format_RGB32, 200, 100); // 80 KB
    QString message;
    try {
        std::unique_ptr<FileSizeLimit> limit;
        if (sizeLimit)
            limit = std::make_unique<FileSizeLimit>(rlim_t(sizeLimit));
        SaveBitmapToFile(p.bitmap, target);
    } catch (const Exception &e) {
        message = e.Message();
    }
    QCOMPARE(message, stopsPartWay ? msg::StreamWrite : msg::FileCreate.arg(target));
    if (existing) {
        QCOMPARE(readAll(file), old);
        QCOMPARE(int(statOf(file).st_mode & 07777), 0640);
    }
    QCOMPARE(listing(m_dir->path()), before);
}

void TestBmpWriter::emptyBitmapRefused()
{
    const QString file = path(QStringLiteral("bild.bmp"));
    TBitmap empty;
    QVERIFY_THROWS_EXCEPTION(Exception, SaveBitmapToFile(empty, file));
    QVERIFY_THROWS_EXCEPTION(Exception, EncodeBmp(empty, Bmp16::Bitfields565));
    QVERIFY(listing(m_dir->path()).isEmpty());
}

KF_TEST_MAIN(TestBmpWriter)
#include "tst_bmpwriter.moc"
