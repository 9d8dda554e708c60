#include "BmpWriter.h"
#include "Exceptions.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Pixels are copied in memory order, which is the file's byte order only on
// little-endian machines.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "BMP pixels are little-endian");

namespace {

constexpr quint32 FileHeaderSize = 14;
constexpr quint32 InfoHeaderSize = 40;
constexpr quint32 MasksSize = 12;
constexpr quint32 BiRgb = 0;
constexpr quint32 BiBitfields = 3;

enum class Convert { Copy, DropAlpha, Rgb565To555 };

struct Layout {
    QImage image;
    int bpp = 0;
    qsizetype rowBytes = 0;    // padded to 4
    qsizetype payload = 0;     // bytes of pixels in a row
    QList<QRgb> colours;       // colour table, 8 bpp only
    bool masks = false;
    Convert convert = Convert::Copy;
    quint32 pixelOffset = 0;
    quint32 fileSize = 0;
};

Layout layoutOf(const TBitmap &bitmap, Bmp16 sixteen)
{
    if (bitmap.Empty())
        throw Exception(QStringLiteral("Das Bild ist leer"));
    Layout l;
    l.image = bitmap.Image();
    switch (l.image.format()) {
    case QImage::Format_RGB32:
        l.bpp = 32;
        l.convert = Convert::DropAlpha;
        break;
    case QImage::Format_BGR888:
        l.bpp = 24;
        break;
    case QImage::Format_RGB16:
        l.bpp = 16;
        l.masks = sixteen == Bmp16::Bitfields565;
        l.convert = l.masks ? Convert::Copy : Convert::Rgb565To555;
        break;
    case QImage::Format_RGB555:
        l.bpp = 16;
        break;
    case QImage::Format_Indexed8:
        l.bpp = 8;
        l.colours = l.image.colorTable().mid(0, 256);
        if (l.colours.isEmpty()) {
            // Indices without a table: grey levels rather than an unreadable file.
            for (int i = 0; i < 256; ++i)
                l.colours << qRgb(i, i, i);
        }
        break;
    default: // not a bitmap format; keep the colours at full depth
        l.image = l.image.convertToFormat(QImage::Format_RGB32);
        l.bpp = 32;
        l.convert = Convert::DropAlpha;
        break;
    }
    l.payload = qsizetype(l.image.width()) * l.bpp / 8;
    l.rowBytes = (l.payload + 3) & ~qsizetype(3);
    const qint64 offset = FileHeaderSize + InfoHeaderSize + (l.masks ? MasksSize : 0) + 4 * l.colours.size();
    const qint64 size = offset + qint64(l.rowBytes) * l.image.height();
    if (size > qint64(UINT32_MAX))
        throw Exception(QStringLiteral("Das Bild ist für eine BMP-Datei zu groß"));
    l.pixelOffset = quint32(offset);
    l.fileSize = quint32(size);
    return l;
}

void writeHeaders(const Layout &l, uchar *out)
{
    auto put16 = [&out](quint16 v) { qToLittleEndian(v, out); out += 2; };
    auto put32 = [&out](quint32 v) { qToLittleEndian(v, out); out += 4; };
    *out++ = 'B';
    *out++ = 'M';
    put32(l.fileSize);
    put32(0); // two reserved words
    put32(l.pixelOffset);
    put32(InfoHeaderSize);
    put32(quint32(l.image.width()));
    put32(quint32(l.image.height())); // positive: bottom row first
    put16(1);
    put16(quint16(l.bpp));
    put32(l.masks ? BiBitfields : BiRgb);
    put32(quint32(l.rowBytes * l.image.height()));
    put32(0);
    put32(0);
    put32(quint32(l.colours.size()));
    put32(0);
    if (l.masks) {
        put32(0xF800);
        put32(0x07E0);
        put32(0x001F);
    }
    for (QRgb c : l.colours) {
        *out++ = uchar(qBlue(c));
        *out++ = uchar(qGreen(c));
        *out++ = uchar(qRed(c));
        *out++ = 0;
    }
}

// Rows [first, first + count) of the file (the file's row 0 is the picture's
// bottom row), each padded with zeros. The picture is read top-down, the
// direction the memory prefetcher follows; the rows land bottom-up.
void fillRows(const Layout &l, int first, int count, uchar *const start)
{
    const int height = l.image.height();
    const int width = l.image.width();
    for (int r = first + count - 1; r >= first; --r) {
        const uchar *in = l.image.constScanLine(height - 1 - r);
        uchar *const out = start + qsizetype(r - first) * l.rowBytes;
        switch (l.convert) {
        case Convert::Copy:
            std::memcpy(out, in, size_t(l.payload));
            break;
        case Convert::DropAlpha: {
            // The fourth byte carries no colour.
            int x = 0;
#ifdef __SSE2__
            const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
            for (; x + 4 <= width; x += 4) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * x));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * x), _mm_and_si128(v, colour));
            }
#endif
            for (; x + 2 <= width; x += 2) {
                quint64 v;
                std::memcpy(&v, in + 4 * x, 8);
                v &= Q_UINT64_C(0x00FFFFFF00FFFFFF);
                std::memcpy(out + 4 * x, &v, 8);
            }
            if (x < width) {
                quint32 v;
                std::memcpy(&v, in + 4 * x, 4);
                v &= 0x00FFFFFF;
                std::memcpy(out + 4 * x, &v, 4);
            }
            break;
        }
        case Convert::Rgb565To555:
            // Red moves down by one bit, green loses its lowest bit, blue stays.
            for (int x = 0; x < width; ++x) {
                quint16 v;
                std::memcpy(&v, in + 2 * x, 2);
                v = quint16(((v >> 1) & 0x7FE0) | (v & 0x001F));
                std::memcpy(out + 2 * x, &v, 2);
            }
            break;
        }
        std::memset(out + l.payload, 0, size_t(l.rowBytes - l.payload));
    }
}

// The file a path names once its symbolic links are followed (a link to a
// missing file names that file); empty when the links go round in a circle.
QByteArray followLinks(QByteArray path)
{
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path.constData(), target, sizeof target);
        if (n < 0)
            return path; // not a link, or missing: opening it will tell
        if (size_t(n) >= sizeof target)
            return {};
        QByteArray next(target, int(n));
        if (!next.startsWith('/')) {
            const qsizetype slash = path.lastIndexOf('/');
            next.prepend(path.left(slash + 1));
        }
        path = next;
    }
    return {};
}

// A temporary file beside the target that is removed unless kept.
class TempFile {
public:
    explicit TempFile(const QByteArray &folder)
    {
        static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            QByteArray name = folder + ".kachelfang-";
            quint64 r = QRandomGenerator::global()->generate64();
            for (int i = 0; i < 12; ++i, r /= 36)
                name += digits[r % 36];
            name += ".tmp";
            // O_EXCL: never write into a file or a link someone else put there.
            m_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (m_fd >= 0) {
                m_name = name;
                return;
            }
            if (errno != EEXIST)
                return;
        }
    }
    ~TempFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_name.isEmpty())
            ::unlink(m_name.constData());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    int fd() const { return m_fd; }
    const QByteArray &name() const { return m_name; }
    // Closes the file; false when the last writes failed after all.
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }
    void keep() { m_name.clear(); }

private:
    int m_fd = -1;
    QByteArray m_name;
};

// Writes everything in the vector, going on after short writes.
bool writeAll(int fd, iovec *iov, int count)
{
    while (count > 0) {
        ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        while (count > 0 && size_t(n) >= iov->iov_len) {
            n -= ssize_t(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + n;
            iov->iov_len -= size_t(n);
        }
    }
    return true;
}

// Rows go to the kernel in batches of about this size: few calls, and the
// batch still in the processor's cache when the kernel copies it.
constexpr qsizetype BatchBytes = 1024 * 1024;

} // namespace

QByteArray EncodeBmp(const TBitmap &bitmap, Bmp16 sixteen)
{
    const Layout l = layoutOf(bitmap, sixteen);
    QByteArray bytes(qsizetype(l.fileSize), Qt::Uninitialized);
    uchar *out = reinterpret_cast<uchar *>(bytes.data());
    writeHeaders(l, out);
    fillRows(l, 0, l.image.height(), out + l.pixelOffset);
    return bytes;
}

void SaveBitmapToFile(const TBitmap &bitmap, const QString &path, Bmp16 sixteen)
{
    const Layout l = layoutOf(bitmap, sixteen);
    const auto cannotCreate = [&path] { return Exception(msg::FileCreate.arg(path)); };

    const QByteArray target = path.isEmpty() ? QByteArray() : followLinks(QFile::encodeName(path));
    if (target.isEmpty() || target.endsWith('/'))
        throw cannotCreate();
    struct stat old;
    const bool replacing = ::stat(target.constData(), &old) == 0;
    if (replacing) {
        // Never rename over a folder or a device; and a file we may not write
        // stays refused, as writing it in place would be.
        if (!S_ISREG(old.st_mode) || ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
            throw cannotCreate();
    }

    // What can fail for want of memory comes before the file.
    const int height = l.image.height();
    const int batchRows = int(qBound(qsizetype(1), BatchBytes / l.rowBytes, qsizetype(height)));
    std::unique_ptr<uchar[]> header(new uchar[l.pixelOffset]);
    std::unique_ptr<uchar[]> batch(new uchar[size_t(batchRows * l.rowBytes)]);
    writeHeaders(l, header.get());

    TempFile temp(target.left(target.lastIndexOf('/') + 1));
    if (temp.fd() < 0)
        throw cannotCreate();
    if (replacing) {
        // As far as we may: the new file keeps the old one's owner and mode.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)!::fchown(temp.fd(), old.st_uid, old.st_gid);
        (void)!::fchmod(temp.fd(), old.st_mode & 07777);
    }

    // Blocks reserved at once cost less than one by one as the writes come; a
    // filesystem that cannot reserve them reports its error on the writes.
    (void)::fallocate(temp.fd(), 0, 0, off_t(l.fileSize));
    for (int first = 0; first < height; first += batchRows) {
        const int rows = qMin(batchRows, height - first);
        fillRows(l, first, rows, batch.get());
        iovec iov[2];
        int count = 0;
        if (first == 0)
            iov[count++] = {header.get(), l.pixelOffset};
        iov[count++] = {batch.get(), size_t(rows * l.rowBytes)};
        if (!writeAll(temp.fd(), iov, count))
            throw Exception(msg::StreamWrite);
    }
    if (!temp.close())
        throw Exception(msg::StreamWrite);
    if (::rename(temp.name().constData(), target.constData()) != 0)
        throw cannotCreate();
    temp.keep();
}
