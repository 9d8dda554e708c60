#include "files/FileReplacement.h"
#include "base/Exceptions.h"
#include "base/Fd.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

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
        const Fd link(dir.valid() ? ::openat(dir.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
        struct stat st, inFolder;
        if (!link.valid() || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path; // not a link, or missing: opening it will tell
        if (::fstat(dir.get(), &inFolder) != 0)
            return {};
        const mode_t everyone = S_ISVTX | S_IWOTH;
        if ((inFolder.st_mode & everyone) == everyone && st.st_uid != ::geteuid() && st.st_uid != inFolder.st_uid)
            return {};
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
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
// that dies on the way leaves nothing behind. None, with errno EOPNOTSUPP, where
// the filesystem, the kernel or a missing /proc cannot give or link one.
Fd openUnnamed(const QByteArray &folder)
{
    Fd fd(::open(folder.isEmpty() ? "." : folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        if (errno == EISDIR || errno == EINVAL) // a kernel without unnamed files
            errno = EOPNOTSUPP;
        return fd;
    }
    // Unless we may link a descriptor itself, the link goes through /proc.
    struct stat st;
    if (::stat(procPath(fd.get()).constData(), &st) != 0) {
        fd.reset();
        errno = EOPNOTSUPP;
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
Fd openNamed(const QByteArray &folder, QByteArray *name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = temporaryName(folder);
        // O_EXCL: never write into a file or a link someone else put there.
        Fd fd(::open(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.valid())
            return fd;
        if (errno != EEXIST)
            break;
    }
    name->clear();
    return Fd();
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
Fd openInPlace(const QByteArray &target)
{
    Fd fd(::open(target.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT)
        fd.reset(::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    struct stat st;
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        fd.reset();
    return fd;
}

// The existing target, locked against other writers for as long as the
// descriptor stays open (flock, as editors and `flock` take it); none when
// another process holds a lock on it, or the name no longer names that file.
Fd lockExisting(const QByteArray &target, const struct stat &old)
{
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Fd fd(::open(target.constData(), O_RDONLY | flags));
    if (!fd.valid() && errno == EACCES) // a file we may write but not read
        fd.reset(::open(target.constData(), O_WRONLY | flags));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_dev != old.st_dev || st.st_ino != old.st_ino)
        return Fd();
    int locked;
    do
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    // Where the filesystem keeps no locks, there is no one to wait for either.
    if (locked != 0 && errno == EWOULDBLOCK)
        return Fd();
    return fd;
}

// What the bytes are written to: the target itself, or a temporary file that
// then takes the target's place. A temporary name is removed unless kept.
struct Output {
    enum Kind { InPlace, Unnamed, Named };
    Kind kind = InPlace;
    Fd fd;
    QByteArray name;

    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() { discard(); }
    void discard()
    {
        fd.reset();
        if (!name.isEmpty())
            ::unlink(name.constData());
        name.clear();
    }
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
void writeInPlace(FileContent &content, int fd)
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

} // namespace

bool BytesContent::write(int fd, qint64 from, qint64 to)
{
    return io::WriteAll(fd, m_bytes.constData() + from, size_t(to - from));
}

void ReplaceFile(const QString &path, FileContent &content)
{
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
        locked = lockExisting(target, old);
        if (!locked.valid())
            throw cannotCreate();
    }

    // A temporary file keeps the old file whole until the new one is complete.
    const QByteArray folder = target.left(target.lastIndexOf('/') + 1);
    Output out;
    bool inPlace = replacing && mustWriteInPlace(target, folder, old);
    if (!inPlace) {
        out.kind = Output::Unnamed;
        out.fd = openUnnamed(folder);
        if (!out.fd.valid() && errno == EOPNOTSUPP) {
            out.kind = Output::Named;
            out.fd = openNamed(folder, &out.name);
        }
        if (!out.fd.valid()) {
            // A file we may write in a folder we may not: in place, or not at all.
            if (!replacing || (errno != EACCES && errno != EPERM))
                throw cannotCreate();
            inPlace = true;
        } else if (replacing && !takeOver(out.fd.get(), old)) {
            // The replacement could not keep the owner: keep the file instead.
            out.discard();
            inPlace = true;
        }
    }
    if (inPlace) {
        out.kind = Output::InPlace;
        out.fd = openInPlace(target);
        if (!out.fd.valid())
            throw cannotCreate();
        writeInPlace(content, out.fd.get());
    } else {
        // Blocks reserved at once cost less than one by one as the writes
        // come; a filesystem that cannot reserve them reports its error on
        // the writes.
        (void)::fallocate(out.fd.get(), 0, 0, off_t(content.size()));
        if (!content.write(out.fd.get(), 0, content.size()))
            throw Exception(msg::StreamWrite);
    }
    if (out.kind == Output::Unnamed) {
        // A new file gets its name at once; a replacement first a temporary
        // one, as linking cannot replace.
        if (!replacing && linkUnnamed(out.fd.get(), target)) {
            out.name = target;
        } else {
            if (!replacing && errno != EEXIST)
                throw cannotCreate();
            for (int attempt = 0; attempt < 100 && out.name.isEmpty(); ++attempt) {
                const QByteArray name = temporaryName(folder);
                if (linkUnnamed(out.fd.get(), name))
                    out.name = name;
                else if (errno != EEXIST)
                    break;
            }
            if (out.name.isEmpty())
                throw cannotCreate();
        }
    }
    // Closing may report that the last writes failed after all.
    if (!out.fd.close())
        throw Exception(msg::StreamWrite);
    if (out.kind != Output::InPlace && out.name != target) {
        const bool renamed = ::rename(out.name.constData(), target.constData()) == 0;
        // The replaced file's blocks are freed when its last reference goes,
        // which for a large file takes as long as writing it: the locked
        // descriptor, held across the rename, lets that happen beside the
        // caller instead. With no thread to spare, the descriptor closes here.
        if (locked.valid())
            try {
                std::thread([previous = std::move(locked)]() mutable { previous.reset(); }).detach();
            } catch (...) {
            }
        if (!renamed)
            throw cannotCreate();
    }
    out.name.clear();
}
