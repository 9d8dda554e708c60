#include "files/BmpWriter.h"
#include "files/PngWriter.h"
#include "base/Exceptions.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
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

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// The file a path names once its symbolic links are followed (a link to a
// missing file names that file). Each link is followed only where the kernel
// would follow it when it protects links (fs.protected_symlinks): in a sticky
// folder that everyone may write, such as /tmp, only a link of the user's own
// or of the folder's owner. Anyone may put a link there, to have us write
// wherever it points. Empty for such a link, and when the links go round in a
// circle.
QByteArray followLinks(QByteArray path)
{
    for (int hops = 0; hops < 40; ++hops) {
        const qsizetype slash = path.lastIndexOf('/');
        const QByteArray name = path.mid(slash + 1);
        if (name.isEmpty() || name == "." || name == "..")
            return path; // a folder: the caller refuses it
        const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
        // The link itself, not a name that may point elsewhere by the time we read it.
        const Fd dir(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const Fd link(dir.fd < 0 ? -1 : ::openat(dir.fd, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st, inFolder;
        if (link.fd < 0 || ::fstat(link.fd, &st) != 0 || !S_ISLNK(st.st_mode))
            return path; // not a link, or missing: opening it will tell
        if (::fstat(dir.fd, &inFolder) != 0)
            return {};
        const mode_t everyone = S_ISVTX | S_IWOTH;
        if ((inFolder.st_mode & everyone) == everyone && st.st_uid != ::geteuid() && st.st_uid != inFolder.st_uid)
            return {};
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(link.fd, "", target, sizeof target);
        if (n <= 0 || size_t(n) >= sizeof target)
            return {};
        QByteArray next(target, int(n));
        if (!next.startsWith('/'))
            next.prepend(path.left(slash + 1));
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

// The target opened as it is, or created where it vanished meanwhile.
// Without O_CREAT on an existing file: the kernel may refuse that for someone
// else's file in a sticky folder, even to root. O_NONBLOCK: a pipe put in the
// file's place makes the open fail, not hang; writes to files ignore it.
// O_NOFOLLOW: its links are followed already, and one put there since is not.
int openInPlace(const QByteArray &target)
{
    int fd = ::open(target.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The existing target, locked against other writers for as long as the
// descriptor stays open (flock, as editors and `flock` take it); -1 when
// another process holds a lock on it, or the name no longer names that file.
int lockExisting(const QByteArray &target, const struct stat &old)
{
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Fd fd(::open(target.constData(), O_RDONLY | flags));
    if (fd.fd < 0 && errno == EACCES) // a file we may write but not read
        fd.fd = ::open(target.constData(), O_WRONLY | flags);
    struct stat st;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || st.st_dev != old.st_dev || st.st_ino != old.st_ino)
        return -1;
    int locked;
    do
        locked = ::flock(fd.fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    // Where the filesystem keeps no locks, there is no one to wait for either.
    if (locked != 0 && errno == EWOULDBLOCK)
        return -1;
    return fd.release();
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

// Writes all the bytes, going on after short writes; false with errno.
bool writeAll(int fd, const uchar *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Rows go to the kernel in batches of about this size: few calls, and the
// batch still in the processor's cache when the kernel copies it.
constexpr qsizetype BatchBytes = 1024 * 1024;

// The bytes of a file, written piece by piece from the descriptor's position.
class Content {
public:
    virtual ~Content() = default;
    virtual qint64 size() const = 0;
    // The file's bytes [from, to); false with errno.
    virtual bool write(int fd, qint64 from, qint64 to) = 0;
};

// A BMP file made batch by batch as it is written, never whole in memory.
class BmpContent : public Content {
public:
    BmpContent(const TBitmap &bitmap, Bmp16 sixteen) : l(layoutOf(bitmap, sixteen))
    {
        // What can fail for want of memory comes before the file.
        batchRows = int(qBound(qsizetype(1), BatchBytes / l.rowBytes, qsizetype(l.image.height())));
        header.reset(new uchar[l.pixelOffset]);
        batch.reset(new uchar[size_t(batchRows * l.rowBytes)]);
        writeHeaders(l, header.get());
    }
    qint64 size() const override { return l.fileSize; }
    bool write(int fd, qint64 from, qint64 to) override
    {
        if (from < l.pixelOffset && !writeAll(fd, header.get() + from, size_t(qMin<qint64>(to, l.pixelOffset) - from)))
            return false;
        const int height = l.image.height();
        for (int first = 0; first < height; first += batchRows) {
            const int rows = qMin(batchRows, height - first);
            const qint64 start = l.pixelOffset + qint64(first) * l.rowBytes;
            const qint64 end = start + qint64(rows) * l.rowBytes;
            if (end <= from)
                continue;
            if (start >= to)
                break;
            fillRows(l, first, rows, batch.get());
            const qint64 a = qMax(start, from), b = qMin(end, to);
            if (!writeAll(fd, batch.get() + (a - start), size_t(b - a)))
                return false;
        }
        return true;
    }

private:
    const Layout l;
    int batchRows = 0;
    std::unique_ptr<uchar[]> header, batch;
};

// A PNG file, made whole before the file is touched.
class PngContent : public Content {
public:
    explicit PngContent(const TBitmap &bitmap)
    {
        if (bitmap.Empty())
            throw Exception(QStringLiteral("Das Bild ist leer"));
        bytes = EncodePng(bitmap.Image());
        if (bytes.isEmpty())
            throw Exception(msg::OutOfResources);
    }
    qint64 size() const override { return bytes.size(); }
    bool write(int fd, qint64 from, qint64 to) override
    {
        return writeAll(fd, reinterpret_cast<const uchar *>(bytes.constData()) + from, size_t(to - from));
    }

private:
    QByteArray bytes;
};

bool seek(int fd, qint64 offset)
{
    return ::lseek(fd, off_t(offset), SEEK_SET) == off_t(offset);
}

bool diskFull(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Writes the target itself, so that until its first byte changes nothing is
// lost: the space the new content needs beyond the old is reserved first, and
// where the filesystem cannot reserve, the part past the old end is written
// first; a full disk then leaves the old file as it was. Once the old bytes are
// being overwritten, only an error of the device itself stops the writing.
void writeInPlace(Content &content, int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw Exception(msg::StreamWrite);
    const qint64 oldSize = st.st_size, size = content.size();
    const auto restore = [&] {
        const int error = errno;
        (void)!::ftruncate(fd, off_t(oldSize)); // also gives back space reserved past the end
        errno = error;
        return Exception(msg::StreamWrite);
    };
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size)) != 0 && diskFull(errno))
        throw restore();
    if (size > oldSize && !(seek(fd, oldSize) && content.write(fd, oldSize, size)))
        throw restore();
    if (!(seek(fd, 0) && content.write(fd, 0, qMin(size, oldSize))))
        throw Exception(msg::StreamWrite);
    if (size < oldSize && ::ftruncate(fd, off_t(size)) != 0)
        throw Exception(msg::StreamWrite);
}

bool isPngName(const QString &path)
{
    return path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive);
}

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
    std::unique_ptr<Content> content;
    if (isPngName(path))
        content = std::make_unique<PngContent>(bitmap);
    else
        content = std::make_unique<BmpContent>(bitmap, sixteen);
    const auto cannotCreate = [&path] { return Exception(msg::FileCreate.arg(path)); };

    const QByteArray target = path.isEmpty() ? QByteArray() : followLinks(QFile::encodeName(path));
    if (target.isEmpty() || target.endsWith('/'))
        throw cannotCreate();
    struct stat old;
    const bool replacing = ::lstat(target.constData(), &old) == 0;
    Fd locked;
    if (replacing) {
        // Never rename over a folder, a device or a link put there since;
        // and a file we may not write stays refused, as writing it in place would be.
        if (!S_ISREG(old.st_mode) || ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
            throw cannotCreate();
        // A file that another program holds locked is its to write.
        locked.fd = lockExisting(target, old);
        if (locked.fd < 0)
            throw cannotCreate();
    }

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
        writeInPlace(*content, out.fd);
    } else {
        // Blocks reserved at once cost less than one by one as the writes
        // come; a filesystem that cannot reserve them reports its error on
        // the writes.
        (void)::fallocate(out.fd, 0, 0, off_t(content->size()));
        if (!content->write(out.fd, 0, content->size()))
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
        const bool renamed = ::rename(out.name.constData(), target.constData()) == 0;
        // The replaced file's blocks are freed when its last reference goes,
        // which for a large file takes as long as writing it: the locked
        // descriptor, held across the rename, lets that happen beside the
        // caller instead.
        if (locked.fd >= 0) {
            const int previous = locked.release();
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
