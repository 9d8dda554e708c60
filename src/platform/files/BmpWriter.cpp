#include "files/BmpWriter.h"
#include "base/Exceptions.h"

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
#include <sys/xattr.h>
#include <thread>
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

enum class Convert { Copy, DropAlpha, Rgb30To888, Rgb565To555 };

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
    case QImage::Format_RGB30:
        // Eight bits a channel: many readers (Qt's among them) show masks wider
        // than 8 bits as black, and a saved picture must open everywhere.
        l.bpp = 32;
        l.convert = Convert::Rgb30To888;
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
        case Convert::Rgb30To888:
            // Each channel's high 8 bits, as a display of 8 bits would show it.
            for (int x = 0; x < width; ++x) {
                quint32 v;
                std::memcpy(&v, in + 4 * x, 4);
                v = (v >> 6 & 0xFF0000) | (v >> 4 & 0x00FF00) | (v >> 2 & 0x0000FF);
                std::memcpy(out + 4 * x, &v, 4);
            }
            break;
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

// A hidden name for a temporary file in the folder, unused as far as chance goes.
QByteArray temporaryName(const QByteArray &folder)
{
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name = folder + ".kachelfang-";
    quint64 r = QRandomGenerator::global()->generate64();
    for (int i = 0; i < 12; ++i, r /= 36)
        name += digits[r % 36];
    return name + ".tmp";
}

QByteArray procPath(int fd)
{
    return "/proc/self/fd/" + QByteArray::number(fd);
}

// A file in the folder that has no name until it is linked in, so that a save
// that dies on the way leaves nothing behind. -1 with errno EOPNOTSUPP where
// the filesystem, the kernel or a missing /proc cannot give or link one.
int openUnnamed(const QByteArray &folder)
{
    const int fd = ::open(folder.isEmpty() ? "." : folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EISDIR || errno == EINVAL) // a kernel without unnamed files
            errno = EOPNOTSUPP;
        return -1;
    }
    // Unless we may link a descriptor itself, the link goes through /proc.
    struct stat st;
    if (::stat(procPath(fd).constData(), &st) != 0) {
        ::close(fd);
        errno = EOPNOTSUPP;
        return -1;
    }
    return fd;
}

// Gives the unnamed file a name; false with errno, EEXIST when the name is taken.
bool linkUnnamed(int fd, const QByteArray &name)
{
    if (::linkat(fd, "", AT_FDCWD, name.constData(), AT_EMPTY_PATH) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return ::linkat(AT_FDCWD, procPath(fd).constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0;
}

// A hidden temporary file in the folder, for filesystems without unnamed ones.
int openNamed(const QByteArray &folder, QByteArray *name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = temporaryName(folder);
        // O_EXCL: never write into a file or a link someone else put there.
        const int fd = ::open(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    name->clear();
    return -1;
}

// The new file takes the old one's owner, group and mode; false where we may
// not give them away.
bool takeOver(int fd, const struct stat &old)
{
    struct stat now;
    if (::fstat(fd, &now) != 0)
        return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// Where the target itself must be written, not replaced: a file with more
// names than this one (replacing would split them), a file with an access
// list (a new file would not carry it), or someone else's file in a sticky
// folder (/tmp), whose name is theirs and not ours to take over.
bool mustWriteInPlace(const QByteArray &target, const QByteArray &folder, const struct stat &old)
{
    if (old.st_nlink > 1 || ::getxattr(target.constData(), "system.posix_acl_access", nullptr, 0) >= 0)
        return true;
    struct stat dir;
    return old.st_uid != ::geteuid() && ::stat(folder.isEmpty() ? "." : folder.constData(), &dir) == 0
        && (dir.st_mode & S_ISVTX);
}

// The target opened and emptied, or created where it vanished meanwhile.
// Without O_CREAT on an existing file: the kernel may refuse that for someone
// else's file in a sticky folder, even to root. O_NONBLOCK: a pipe put in the
// file's place makes the open fail, not hang; writes to files ignore it.
int openInPlace(const QByteArray &target)
{
    int fd = ::open(target.constData(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the bytes are written to: the target itself, or a temporary file that
// then takes the target's place. A temporary name is removed unless kept.
struct Output {
    enum Kind { InPlace, Unnamed, Named };
    Kind kind = InPlace;
    int fd = -1;
    QByteArray name;

    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() { discard(); }
    void discard()
    {
        if (fd >= 0)
            ::close(fd);
        if (!name.isEmpty())
            ::unlink(name.constData());
        fd = -1;
        name.clear();
    }
    // Closes the file; false when the last writes failed after all.
    bool close()
    {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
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

    // A temporary file keeps the old file whole until the new one is complete.
    const QByteArray folder = target.left(target.lastIndexOf('/') + 1);
    Output out;
    bool inPlace = replacing && mustWriteInPlace(target, folder, old);
    if (!inPlace) {
        out.kind = Output::Unnamed;
        out.fd = openUnnamed(folder);
        if (out.fd < 0 && errno == EOPNOTSUPP) {
            out.kind = Output::Named;
            out.fd = openNamed(folder, &out.name);
        }
        if (out.fd < 0) {
            // A file we may write in a folder we may not: in place, or not at all.
            if (!replacing || (errno != EACCES && errno != EPERM))
                throw cannotCreate();
            inPlace = true;
        } else if (replacing && !takeOver(out.fd, old)) {
            // The replacement could not keep the owner: keep the file instead.
            out.discard();
            inPlace = true;
        }
    }
    if (inPlace) {
        out.kind = Output::InPlace;
        out.fd = openInPlace(target);
        if (out.fd < 0)
            throw cannotCreate();
    }

    // Blocks reserved at once cost less than one by one as the writes come; a
    // filesystem that cannot reserve them reports its error on the writes.
    (void)::fallocate(out.fd, 0, 0, off_t(l.fileSize));
    for (int first = 0; first < height; first += batchRows) {
        const int rows = qMin(batchRows, height - first);
        fillRows(l, first, rows, batch.get());
        iovec iov[2];
        int count = 0;
        if (first == 0)
            iov[count++] = {header.get(), l.pixelOffset};
        iov[count++] = {batch.get(), size_t(rows * l.rowBytes)};
        if (!writeAll(out.fd, iov, count))
            throw Exception(msg::StreamWrite);
    }
    if (out.kind == Output::Unnamed) {
        // A new file gets its name at once; a replacement first a temporary
        // one, as linking cannot replace.
        if (!replacing && linkUnnamed(out.fd, target)) {
            out.name = target;
        } else {
            if (!replacing && errno != EEXIST)
                throw cannotCreate();
            for (int attempt = 0; attempt < 100 && out.name.isEmpty(); ++attempt) {
                const QByteArray name = temporaryName(folder);
                if (linkUnnamed(out.fd, name))
                    out.name = name;
                else if (errno != EEXIST)
                    break;
            }
            if (out.name.isEmpty())
                throw cannotCreate();
        }
    }
    if (!out.close())
        throw Exception(msg::StreamWrite);
    if (out.kind != Output::InPlace && out.name != target) {
        // The replaced file's blocks are freed when its last reference goes,
        // which for a large file takes as long as writing it: a reference held
        // across the rename lets that happen beside the caller instead.
        const int previous = replacing ? ::open(target.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
        const bool renamed = ::rename(out.name.constData(), target.constData()) == 0;
        if (previous >= 0) {
            try {
                std::thread([previous] { ::close(previous); }).detach();
            } catch (...) { // no thread to spare
                ::close(previous);
            }
        }
        if (!renamed)
            throw cannotCreate();
    }
    out.name.clear();
}
