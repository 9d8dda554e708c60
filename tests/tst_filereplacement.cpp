// Saving replaces files and links, writes in place where replacing would lose
// something, and leaves the folder as it was after a failed or killed save;
// the same for PNG files where the name asks for one. Links planted by
// strangers and files locked by other programs stay untouched.
#include "files/BmpWriter.h"
#include "files/PictureFile.h"
#include "files/PngWriter.h"
#include "base/Exceptions.h"
#include "TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <climits>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// A picture of varied 32-bit pixels, which no compressor makes much smaller.
struct Picture {
    TBitmap bitmap;
};

Picture makePicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    quint32 seed = quint32(width * 7919 + height * 31 + int(QImage::Format_RGB32));
    auto next = [&seed] { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < width; ++x)
            qToLittleEndian(next() ^ (next() << 16), line + 4 * x);
    }
    Picture p;
    p.bitmap.setImage(image);
    return p;
}

QByteArray le(quint32 v, int bytes)
{
    QByteArray b;
    for (int i = 0; i < bytes; ++i)
        b += char(i < 4 ? v >> (8 * i) : 0);
    return b;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// What a save of the bitmap under that name writes.
QByteArray encoded(const TBitmap &bitmap, const QString &name)
{
    return name.endsWith(QLatin1String(".png")) ? EncodePng(bitmap.Image()) : EncodeBmp(bitmap.Image());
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

// Who saves in the permission cases: root may write anything, so a root test
// run saves as "nobody"; anyone else saves as themselves.
constexpr uid_t Nobody = 65534;
constexpr uid_t Other = 4321; // a stranger's files, which only root can make
uid_t saver()
{
    return ::geteuid() == 0 ? Nobody : ::geteuid();
}

bool readFully(int fd, QByteArray *into)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            into->append(buffer, n);
    }
}

// Runs the work in a child process; what it returns, or a note that the
// child failed.
QString inChild(const std::function<QString()> &work)
{
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        return QStringLiteral("<no pipe>");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const QByteArray answer = work().toUtf8();
        (void)!::write(channel[1], answer.constData(), size_t(answer.size()));
        ::_exit(0);
    }
    ::close(channel[1]);
    QByteArray answer;
    const bool read = child > 0 && readFully(channel[0], &answer);
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !read || !WIFEXITED(status) || WEXITSTATUS(status))
        return QStringLiteral("<the child failed>");
    return QString::fromUtf8(answer);
}

// The error text of a save, empty on success.
QString trySave(const TBitmap &bitmap, const QString &file)
{
    try {
        SaveBitmapToFile(bitmap, file);
    } catch (const Exception &e) {
        return e.Message();
    }
    return {};
}

// Saves in a child process under the given user.
QString saveAs(uid_t user, const TBitmap &bitmap, const QString &file)
{
    return inChild([&] {
        if (user != ::geteuid()
            && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0
                || ::setresuid(user, user, user) != 0))
            return QStringLiteral("<cannot become the user>");
        return trySave(bitmap, file);
    });
}

// An access list that lets one more user read and write the file, as the
// kernel stores it.
QByteArray accessList(uid_t user)
{
    QByteArray acl = le(2, 4);
    const auto entry = [&acl](quint32 tag, quint32 permissions, quint32 id) {
        acl += le(tag, 2) + le(permissions, 2) + le(id, 4);
    };
    entry(0x01, 6, ~0u);  // owner
    entry(0x02, 6, user); // the one more user
    entry(0x04, 4, ~0u);  // group
    entry(0x10, 6, ~0u);  // mask
    entry(0x20, 0, ~0u);  // others
    return acl;
}

QByteArray accessListOf(const QString &file)
{
    char buffer[256];
    const ssize_t n = ::getxattr(QFile::encodeName(file).constData(), "system.posix_acl_access", buffer, sizeof buffer);
    return n < 0 ? QByteArray() : QByteArray(buffer, int(n));
}

// The descriptor through which a process has a file below the folder open
// (named or not); -1 when it has none.
int openBelow(pid_t pid, const QString &folder)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    const QByteArray prefix = QFile::encodeName(folder) + '/';
    const QStringList entries = QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &fd : entries) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), target, sizeof target);
        if (n > 0 && QByteArray(target, int(n)).startsWith(prefix))
            return fd.toInt();
    }
    return -1;
}

// Where a process stands in an open file.
qint64 positionOf(pid_t pid, int fd)
{
    QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(fd));
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = info.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("pos:"))
            return line.mid(4).trimmed().toLongLong();
    }
    return -1;
}

// The flags a process opened a file with (O_ACCMODE and the rest), -1 when unknown.
int flagsOf(pid_t pid, int fd)
{
    QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(fd));
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = info.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("flags:"))
            return line.mid(6).trimmed().toInt(nullptr, 8);
    }
    return -1;
}

// The descriptor through which a process writes a file below the folder; -1
// when it has none open for writing.
int writingBelow(pid_t pid, const QString &folder)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    const QByteArray prefix = QFile::encodeName(folder) + '/';
    const QStringList entries = QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &fd : entries) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), target, sizeof target);
        if (n > 0 && QByteArray(target, int(n)).startsWith(prefix) && (flagsOf(pid, fd.toInt()) & O_ACCMODE) == O_WRONLY)
            return fd.toInt();
    }
    return -1;
}

// Runs the work in a child process with mounts of its own, which vanish with
// it; "<no mount namespace>" where there can be none.
QString inMountNamespace(const std::function<QString()> &work)
{
    return inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return QStringLiteral("<no mount namespace>");
        return work();
    });
}

// Free bytes of the filesystem that holds the path.
qint64 freeBytes(const QString &path)
{
    struct statvfs vfs {};
    if (::statvfs(QFile::encodeName(path).constData(), &vfs) != 0)
        return -1;
    return qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
}

// The value of fs.protected_symlinks, -1 when it cannot be read.
int protectedSymlinks()
{
    QFile f(QStringLiteral("/proc/sys/fs/protected_symlinks"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : -1;
}

} // namespace

class TestFileReplacement : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void replacesTarget_data();
    void replacesTarget();
    void failedSaveChangesNothing_data();
    void failedSaveChangesNothing();
    void writesInPlaceWhereReplacingWouldHarm_data();
    void writesInPlaceWhereReplacingWouldHarm();
    void killedSaveLeavesNothing_data();
    void killedSaveLeavesNothing();
    void savesWhereNoUnnamedFile_data();
    void savesWhereNoUnnamedFile();
    void inPlaceOnFullDisk_data();
    void inPlaceOnFullDisk();
    void killedInPlaceSave();
    void followsLinksOnlyWhereTheKernelWould_data();
    void followsLinksOnlyWhereTheKernelWould();
    void lockedFileIsRefused_data();
    void lockedFileIsRefused();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString &name) const { return m_dir->filePath(name); }
};

void TestFileReplacement::initTestCase()
{
    ::umask(022); // the mode new files are expected to get
}

void TestFileReplacement::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestFileReplacement::cleanup()
{
    m_dir.reset();
}

void TestFileReplacement::replacesTarget_data()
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
    QTest::newRow("PNG: existing file keeps mode and owner") << none << "bild.png" << "bild.png" << true << 0640 << true;
    QTest::newRow("PNG: new file") << none << "bild.png" << "bild.png" << false << 0644 << false;
}

void TestFileReplacement::replacesTarget()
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

    const Picture p = makePicture(7, 5);
    // Ours that lie in the test's folder (files, the folder itself, unnamed
    // temporary files there): others that the process opens and closes
    // meanwhile (fonts read on a thread of their own) do not count.
    const auto openHere = [&] {
        QStringList open;
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString &fd : fds.entryList(QDir::Files | QDir::System))
            if (const QString target = QFile::symLinkTarget(fds.filePath(fd)); target.startsWith(m_dir->path()))
                open << target;
        return open;
    };
    const QStringList openBefore = openHere();
    SaveBitmapToFile(p.bitmap, path(saveTo));
    // the replaced file is let go of, also when that happens beside us
    QTRY_COMPARE_WITH_TIMEOUT(openHere(), openBefore, kt::WaitTimeoutMs);

    QCOMPARE(readAll(path(file)), encoded(p.bitmap, file));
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

void TestFileReplacement::failedSaveChangesNothing_data()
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
    QTest::newRow("PNG, size limit within the pixels") << "%1/bild.png" << true << 40000 << false << true;
    QTest::newRow("PNG, size limit, new file") << "%1/bild.png" << false << 40000 << false << true;
    QTest::newRow("PNG, disk full") << "%1/klein/bild.png" << true << 0 << true << true;
    QTest::newRow("PNG, folder missing") << "%1/fehlt/bild.png" << false << 0 << false << false;
}

void TestFileReplacement::failedSaveChangesNothing()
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

    // 128 KB as BMP, 96 KB as PNG: past the small disk either way
    const Picture p = makePicture(256, 128);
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

void TestFileReplacement::writesInPlaceWhereReplacingWouldHarm_data()
{
    // Owners: "saver" (who saves), "other" (a stranger), "root".
    QTest::addColumn<bool>("rootSaves");    // else the saver is an ordinary user
    QTest::addColumn<QString>("folderOwner");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("fileOwner"); // empty: no file before
    QTest::addColumn<QString>("fileGroup");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<QString>("extra");     // "second name", "access list"
    QTest::addColumn<QString>("outcome");   // "in place", "replaced", "created", "refused"
    const QString saver = QStringLiteral("saver"), other = QStringLiteral("other"), root = QStringLiteral("root");
    QTest::newRow("folder not writable: the file is written in place")
        << false << saver << 0555 << saver << saver << 0644 << QString() << "in place";
    QTest::newRow("folder not writable: a new file is refused")
        << false << saver << 0555 << QString() << QString() << 0 << QString() << "refused";
    QTest::newRow("folder not writable: a read-only file is refused")
        << false << saver << 0555 << saver << saver << 0444 << QString() << "refused";
    QTest::newRow("second hard link: both names get the picture")
        << false << saver << 0755 << saver << saver << 0644 << "second name" << "in place";
    QTest::newRow("access list: kept with the file")
        << false << saver << 0755 << saver << saver << 0660 << "access list" << "in place";
    QTest::newRow("sticky folder: a stranger's file is written in place")
        << false << root << 01777 << other << other << 0666 << QString() << "in place";
    QTest::newRow("sticky folder: our own file is replaced")
        << false << root << 01777 << saver << saver << 0644 << QString() << "replaced";
    QTest::newRow("sticky folder: a new file is created")
        << false << root << 01777 << QString() << QString() << 0 << QString() << "created";
    QTest::newRow("sticky folder, root saves: a stranger's file is written in place")
        << true << root << 01777 << other << other << 0644 << QString() << "in place";
    QTest::newRow("our folder: a stranger's file keeps its owner")
        << false << saver << 0755 << other << other << 0666 << QString() << "in place";
    QTest::newRow("our folder: a file of a group we are not in keeps its group")
        << false << saver << 0755 << saver << other << 0664 << QString() << "in place";
    QTest::newRow("our folder: our own file is replaced")
        << false << saver << 0755 << saver << saver << 0640 << QString() << "replaced";
}

void TestFileReplacement::writesInPlaceWhereReplacingWouldHarm()
{
    QFETCH(bool, rootSaves);
    QFETCH(QString, folderOwner);
    QFETCH(int, folderMode);
    QFETCH(QString, fileOwner);
    QFETCH(QString, fileGroup);
    QFETCH(int, fileMode);
    QFETCH(QString, extra);
    QFETCH(QString, outcome);
    const bool secondLink = extra == QLatin1String("second name");
    const bool root = ::geteuid() == 0;
    if (!root && (rootSaves || folderOwner != QLatin1String("saver") || fileOwner == QLatin1String("other")
                  || fileGroup == QLatin1String("other")))
        QSKIP("only root can hand files to others");
    const uid_t user = rootSaves ? 0 : saver();
    const auto id = [user](const QString &owner) {
        return owner == QLatin1String("saver") ? user : owner == QLatin1String("other") ? Other : uid_t(0);
    };
    const auto name = [](const QString &p) { return QFile::encodeName(p); };

    // The saver must reach the folder.
    QCOMPARE(::chmod(name(m_dir->path()).constData(), 0755), 0);
    const QString folder = path(QStringLiteral("ordner"));
    const QString file = folder + QStringLiteral("/bild.bmp");
    const QString link = path(QStringLiteral("zweiter-name.bmp"));
    QVERIFY(QDir().mkdir(folder));
    const QByteArray old(1000, 'x');
    if (!fileOwner.isEmpty()) {
        QVERIFY(writeFile(file, old, fileMode));
        if (root)
            QCOMPARE(::chown(name(file).constData(), id(fileOwner), id(fileGroup)), 0);
    }
    if (secondLink)
        QCOMPARE(::link(name(file).constData(), name(link).constData()), 0);
    const QByteArray acl = extra == QLatin1String("access list") ? accessList(Other) : QByteArray();
    if (!acl.isEmpty()
        && ::setxattr(name(file).constData(), "system.posix_acl_access", acl.constData(), size_t(acl.size()), 0) != 0)
        QSKIP("this filesystem keeps no access lists");
    if (root)
        QCOMPARE(::chown(name(folder).constData(), id(folderOwner), id(folderOwner)), 0);
    QCOMPARE(::chmod(name(folder).constData(), mode_t(folderMode)), 0);
    const struct stat before = statOf(file);
    QStringList expected = listing(m_dir->path());

    const Picture p = makePicture(7, 5);
    const QString message = saveAs(user, p.bitmap, file);
    ::chmod(name(folder).constData(), 0755); // so that the folder can be cleaned up

    if (outcome == QLatin1String("refused")) {
        QCOMPARE(message, msg::FileCreate.arg(file));
        if (!fileOwner.isEmpty())
            QCOMPARE(readAll(file), old);
        QCOMPARE(listing(m_dir->path()), expected);
        return;
    }
    QCOMPARE(message, QString());
    QCOMPARE(readAll(file), EncodeBmp(p.bitmap.Image()));
    const struct stat after = statOf(file);
    if (outcome == QLatin1String("created")) {
        expected << QStringLiteral("ordner/bild.bmp");
        expected.sort();
        QCOMPARE(after.st_uid, user);
    } else {
        QCOMPARE(after.st_ino == before.st_ino, outcome == QLatin1String("in place"));
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        QCOMPARE(int(after.st_mode & 07777), fileMode);
    }
    if (secondLink) {
        QCOMPARE(after.st_nlink, nlink_t(2));
        QCOMPARE(readAll(link), EncodeBmp(p.bitmap.Image()));
    }
    if (!fileOwner.isEmpty())
        QCOMPARE(accessListOf(file).toHex(' '), acl.toHex(' '));
    QCOMPARE(listing(m_dir->path()), expected);
}

void TestFileReplacement::killedSaveLeavesNothing_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("new file") << false;
    QTest::newRow("replacing a file") << true;
}

// A save killed while it writes leaves the folder as it was: no file of its
// own, and the old file untouched.
void TestFileReplacement::killedSaveLeavesNothing()
{
    QFETCH(bool, existing);
    const int probe = ::open(QFile::encodeName(m_dir->path()).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0)
        QSKIP("this filesystem has no unnamed files, and a named one stays behind");
    ::close(probe);
    const QString file = path(QStringLiteral("bild.bmp"));
    const QByteArray old(1000, 'x');
    if (existing)
        QVERIFY(writeFile(file, old, 0644));
    const QStringList before = listing(m_dir->path());
    // 256 MB: long enough to write that the child can be caught at it.
    QImage image(8192, 8192, QImage::Format_RGB32);
    image.fill(0xFF336699);
    TBitmap bitmap;
    bitmap.setImage(image);
    const qint64 size = 14 + 40 + 4ll * image.width() * image.height();

    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setpriority(PRIO_PROCESS, 0, 19); // the watching parent goes first
            (void)trySave(bitmap, file);
            ::_exit(0);
        }
        QVERIFY(child > 0);
        // Caught writing: stopped while it holds a file of the folder open
        // and has not written all of it.
        int fd = -1;
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            fd = openBelow(child, m_dir->path());
            if (fd < 0) {
                QTest::qSleep(1);
                continue;
            }
            ::kill(child, SIGSTOP);
            const bool stopped = ::waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status);
            const qint64 position = positionOf(child, fd);
            caught = stopped && openBelow(child, m_dir->path()) == fd && position >= 0 && position < size;
            ::kill(child, SIGKILL);
            QCOMPARE(::waitpid(child, &status, 0), child);
            break;
        }
        if (!caught) { // it got past the writing: start again from the old state
            QFile::remove(file);
            QVERIFY(!existing || writeFile(file, old, 0644));
        }
    }
    QVERIFY2(caught, "the child was never caught writing");
    QCOMPARE(listing(m_dir->path()), before);
    if (existing)
        QCOMPARE(readAll(file), old);
}

void TestFileReplacement::savesWhereNoUnnamedFile_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("new file") << false;
    QTest::newRow("replacing a stranger's file") << true;
}

// Without /proc an unnamed file cannot always be linked in: a named
// temporary file takes its part, and the result is the same.
void TestFileReplacement::savesWhereNoUnnamedFile()
{
    QFETCH(bool, existing);
    if (::geteuid() != 0)
        QSKIP("only root can hide /proc");
    const QString file = path(QStringLiteral("bild.bmp"));
    const QByteArray encoded = QFile::encodeName(file);
    if (existing) {
        QVERIFY(writeFile(file, QByteArray(1000, 'x'), 0640));
        QCOMPARE(::chown(encoded.constData(), Other, Other), 0);
    }
    const struct stat before = statOf(file);
    QStringList expected = listing(m_dir->path());
    if (!existing)
        expected << QStringLiteral("bild.bmp");

    const Picture p = makePicture(7, 5);
    const QString message = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") != 0)
            return QStringLiteral("<no /proc of our own>");
        const bool hidden = ::access("/proc/self/fd", F_OK) != 0;
        return hidden ? trySave(p.bitmap, file) : QStringLiteral("<no /proc of our own>");
    });
    if (message == QLatin1String("<no /proc of our own>"))
        QSKIP("no mount namespace of our own here");
    QCOMPARE(message, QString());
    QCOMPARE(readAll(file), EncodeBmp(p.bitmap.Image()));
    const struct stat after = statOf(file);
    if (existing) {
        QVERIFY(after.st_ino != before.st_ino);
        QCOMPARE(after.st_uid, uid_t(Other));
        QCOMPARE(after.st_gid, gid_t(Other));
        QCOMPARE(int(after.st_mode & 07777), 0640);
    }
    QCOMPARE(listing(m_dir->path()), expected);
}

void TestFileReplacement::inPlaceOnFullDisk_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("width"); // of a 137 rows tall picture
    QTest::addColumn<int>("freeKiB");
    QTest::addColumn<int>("sizeLimit"); // of files, in bytes; 0: none
    QTest::addColumn<bool>("fits");
    // A 512 KiB disk that holds the old picture (51,200 bytes) under two names.
    // 218 px: a BMP of 119,518 bytes.
    QTest::newRow("20 KiB free, a larger picture: the old file stays") << "bild.bmp" << 218 << 20 << 0 << false;
    QTest::newRow("nothing free, a smaller picture: written in place") << "bild.bmp" << 80 << 0 << 0 << true;
    QTest::newRow("enough free: written in place") << "bild.bmp" << 218 << 100 << 0 << true;
    QTest::newRow("file size limit below the new size: the old file stays") << "bild.bmp" << 218 << 300 << 100000 << false;
    QTest::newRow("PNG, 20 KiB free, a larger picture: the old file stays") << "bild.png" << 218 << 20 << 0 << false;
    QTest::newRow("PNG, enough free: written in place") << "bild.png" << 218 << 100 << 0 << true;
}

// A file with a second name is written in place; a full disk must not cut it
// short. Everything happens on a disk of the child's own, gone when it ends.
void TestFileReplacement::inPlaceOnFullDisk()
{
    QFETCH(QString, name);
    QFETCH(int, width);
    QFETCH(int, freeKiB);
    QFETCH(int, sizeLimit);
    QFETCH(bool, fits);
    if (::geteuid() != 0)
        QSKIP("only root can mount a small disk");
    const Picture p = makePicture(width, 137);
    const QByteArray picture = encoded(p.bitmap, name);
    if (width == 218 && name.endsWith(QLatin1String(".bmp")))
        QCOMPARE(picture.size(), 119518);
    QByteArray old(51200, Qt::Uninitialized);
    for (qsizetype i = 0; i < old.size(); ++i)
        old[i] = char('a' + i % 23);
    const QString disk = path(QStringLiteral("klein"));
    QVERIFY(QDir().mkdir(disk));

    const auto state = [&](const QString &message, bool newPicture, qint64 free) {
        const QString content = newPicture ? QStringLiteral("the new picture") : QStringLiteral("the old file");
        return QStringLiteral("message: %1; %2: %3; zweiter-name: %3; names: %4; free: %5")
            .arg(message, name, content)
            .arg(2)
            .arg(free);
    };
    const QString result = inMountNamespace([&] {
        if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") != 0)
            return QStringLiteral("<no mount namespace>");
        const QString file = disk + QLatin1Char('/') + name;
        const QString second = disk + QStringLiteral("/zweiter-name");
        if (!writeFile(file, old, 0644) || ::link(QFile::encodeName(file).constData(), QFile::encodeName(second).constData()) != 0
            || !writeFile(disk + QStringLiteral("/fuellung"), QByteArray(int(freeBytes(disk) - freeKiB * 1024), 'f'), 0644)
            || freeBytes(disk) != freeKiB * 1024)
            return QStringLiteral("<cannot fill the disk>");
        QString message;
        {
            std::unique_ptr<FileSizeLimit> limit;
            if (sizeLimit)
                limit = std::make_unique<FileSizeLimit>(rlim_t(sizeLimit));
            message = trySave(p.bitmap, file);
        }
        const auto content = [&](const QString &f) {
            const QByteArray bytes = readAll(f);
            return bytes == old ? QStringLiteral("the old file")
                   : bytes == picture ? QStringLiteral("the new picture")
                                      : QStringLiteral("%1 other bytes").arg(bytes.size());
        };
        // Space reserved and not used comes back.
        return QStringLiteral("message: %1; %2: %3; zweiter-name: %4; names: %5; free: %6")
            .arg(message, name, content(file), content(second))
            .arg(statOf(file).st_nlink)
            .arg(freeBytes(disk));
    });
    if (result == QLatin1String("<no mount namespace>"))
        QSKIP("no disk of our own can be mounted here");
    if (fits) {
        // Free afterwards: what the old file's pages leave for the new one.
        const qint64 oldPages = (old.size() + 4095) / 4096, newPages = (picture.size() + 4095) / 4096;
        QCOMPARE(result, state(QString(), true, freeKiB * 1024 - (newPages - oldPages) * 4096));
    } else {
        QCOMPARE(result, state(msg::StreamWrite, false, freeKiB * 1024));
    }
}

// A save in place cannot be undone once the old bytes are being overwritten:
// killed then, it leaves the new file's bytes up to where it was and the old
// file's after them, at the old size. Before that point the old file is whole.
void TestFileReplacement::killedInPlaceSave()
{
    const QString file = path(QStringLiteral("bild.bmp"));
    QImage image(8192, 8192, QImage::Format_RGB32); // 256 MB: time to catch the writing
    image.fill(0xFF336699);
    TBitmap bitmap;
    bitmap.setImage(image);
    const qint64 size = 14 + 40 + 4ll * image.width() * image.height();
    QByteArray pixels;
    for (int i = 0; i < 1 << 18; ++i)
        pixels += QByteArray::fromHex("99663300");
    QByteArray header = "BM" + le(quint32(size), 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(8192, 4) + le(8192, 4);
    header += le(1, 2) + le(32, 2) + le(0, 4) + le(quint32(size - 54), 4) + le(0, 16);
    const auto makeOld = [&] {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        const QByteArray chunk(1 << 20, 'x');
        for (qint64 done = 0; done < size; done += chunk.size())
            f.write(chunk.constData(), qMin<qint64>(chunk.size(), size - done));
        return f.error() == QFile::NoError;
    };
    QVERIFY(makeOld());
    // A second name makes the save write in place.
    QCOMPARE(::link(QFile::encodeName(file).constData(), QFile::encodeName(path(QStringLiteral("zweiter-name.bmp"))).constData()), 0);
    const QStringList before = listing(m_dir->path());

    qint64 position = -1;
    for (int attempt = 0; attempt < 5 && position < 0; ++attempt) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setpriority(PRIO_PROCESS, 0, 19); // the watching parent goes first
            (void)trySave(bitmap, file);
            ::_exit(0);
        }
        QVERIFY(child > 0);
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            const int fd = writingBelow(child, m_dir->path());
            if (fd < 0 || positionOf(child, fd) <= 0) {
                QTest::qSleep(1);
                continue;
            }
            ::kill(child, SIGSTOP);
            const bool stopped = ::waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status);
            const qint64 at = positionOf(child, fd);
            if (stopped && writingBelow(child, m_dir->path()) == fd && at > 0 && at < size)
                position = at;
            ::kill(child, SIGKILL);
            QCOMPARE(::waitpid(child, &status, 0), child);
            break;
        }
        if (position < 0)
            QVERIFY(makeOld()); // it got past the writing: start again from the old file
    }
    QVERIFY2(position > 0, "the child was never caught overwriting");
    QCOMPARE(listing(m_dir->path()), before);
    QCOMPARE(statOf(file).st_size, size);
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    qint64 at = 0;
    while (at < size) {
        const QByteArray chunk = f.read(1 << 20);
        QVERIFY(!chunk.isEmpty());
        for (qsizetype i = 0; i < chunk.size(); ++i, ++at) {
            const char expected = at >= position ? 'x' : at < 54 ? header[at] : pixels[(at - 54) % 4];
            if (chunk[i] != expected)
                QFAIL(qPrintable(QStringLiteral("byte %1 of %2 (caught at %3) differs").arg(at).arg(size).arg(position)));
        }
    }
}

void TestFileReplacement::followsLinksOnlyWhereTheKernelWould_data()
{
    QTest::addColumn<bool>("rootSaves"); // else an ordinary user
    QTest::addColumn<int>("folderMode"); // the folder with the link, root's
    QTest::addColumn<QString>("linkOwner"); // "saver", "root" (the folder's owner), "other"
    QTest::addColumn<bool>("followed");
    QTest::newRow("sticky folder for everyone: the user's own link is followed") << false << 01777 << "saver" << true;
    QTest::newRow("sticky folder for everyone: the folder owner's link is followed") << false << 01777 << "root" << true;
    QTest::newRow("sticky folder for everyone: a stranger's link is not followed") << false << 01777 << "other" << false;
    QTest::newRow("sticky folder for everyone, root saves: a stranger's link is not followed")
        << true << 01777 << "other" << false;
    QTest::newRow("folder for everyone, not sticky: a stranger's link is followed") << false << 0777 << "other" << true;
    QTest::newRow("sticky folder of a group: a stranger's link is followed") << false << 01775 << "other" << true;
}

// The rule of fs.protected_symlinks, whatever the sysctl says on this machine:
// the kernel's own answer for the same link is shown beside ours.
void TestFileReplacement::followsLinksOnlyWhereTheKernelWould()
{
    QFETCH(bool, rootSaves);
    QFETCH(int, folderMode);
    QFETCH(QString, linkOwner);
    QFETCH(bool, followed);
    if (::geteuid() != 0)
        QSKIP("only root can hand links to others");
    const int sysctl = protectedSymlinks();
    qInfo("fs.protected_symlinks is %d here", sysctl);
    const uid_t user = rootSaves ? 0 : saver();
    const uid_t owner = linkOwner == QLatin1String("saver") ? user : linkOwner == QLatin1String("other") ? Other : 0;
    const auto name = [](const QString &p) { return QFile::encodeName(p); };
    QCOMPARE(::chmod(name(m_dir->path()).constData(), 0755), 0);
    // The file the link points to, which the saver may write.
    const QString folder = path(QStringLiteral("ziel"));
    const QString victim = folder + QStringLiteral("/wichtig.bmp");
    QVERIFY(QDir().mkdir(folder));
    const QByteArray old(1000, 'w');
    QVERIFY(writeFile(victim, old, 0644));
    QCOMPARE(::chown(name(folder).constData(), user, user), 0);
    QCOMPARE(::chown(name(victim).constData(), user, user), 0);
    const QString open = path(QStringLiteral("offen"));
    const QString link = open + QStringLiteral("/bild.bmp");
    QVERIFY(QDir().mkdir(open));
    QVERIFY(QFile::link(victim, link));
    QCOMPARE(::lchown(name(link).constData(), owner, owner), 0);
    QCOMPARE(::chmod(name(open).constData(), mode_t(folderMode)), 0);
    const QStringList before = listing(m_dir->path());

    const Picture p = makePicture(7, 5);
    const QString result = inChild([&] {
        if (user != ::geteuid()
            && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0
                || ::setresuid(user, user, user) != 0))
            return QStringLiteral("<cannot become the user>");
        const int fd = ::open(name(link).constData(), O_RDONLY | O_CLOEXEC);
        const QString kernel = fd >= 0 ? QStringLiteral("follows") : errno == EACCES ? QStringLiteral("refuses")
                                                                                   : QString::fromLocal8Bit(strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return QStringLiteral("kernel %1; %2").arg(kernel, trySave(p.bitmap, link));
    });
    const bool kernelRefuses = sysctl == 1 && !followed;
    if (followed) {
        QCOMPARE(result, QStringLiteral("kernel follows; "));
        QCOMPARE(readAll(victim), EncodeBmp(p.bitmap.Image()));
    } else {
        QCOMPARE(result, QStringLiteral("kernel %1; %2")
                             .arg(kernelRefuses ? QStringLiteral("refuses") : QStringLiteral("follows"),
                                  msg::FileCreate.arg(link)));
        QCOMPARE(readAll(victim), old);
    }
    QCOMPARE(QFileInfo(link).symLinkTarget(), victim);
    QCOMPARE(listing(m_dir->path()), before);
    ::chmod(name(open).constData(), 0755);
}

void TestFileReplacement::lockedFileIsRefused_data()
{
    QTest::addColumn<QString>("lock"); // flock's option
    QTest::addColumn<bool>("secondName"); // the save then writes in place
    QTest::newRow("exclusive lock, replacing") << "-x" << false;
    QTest::newRow("shared lock, replacing") << "-s" << false;
    QTest::newRow("exclusive lock, in place") << "-x" << true;
}

// Another program holds the file locked and goes on writing it: replacing the
// file would lose its writes, writing into it would mix them with ours.
void TestFileReplacement::lockedFileIsRefused()
{
    QFETCH(QString, lock);
    QFETCH(bool, secondName);
    const QString file = path(QStringLiteral("bild.bmp"));
    const QByteArray old(1000, 'l');
    QVERIFY(writeFile(file, old, 0644));
    if (secondName)
        QCOMPARE(::link(QFile::encodeName(file).constData(), QFile::encodeName(path(QStringLiteral("zweiter-name.bmp"))).constData()), 0);
    const ino_t inode = statOf(file).st_ino;
    const QStringList before = listing(m_dir->path());

    QProcess holder;
    holder.start(QStringLiteral("flock"), {lock, file, QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo gesperrt; exec cat")});
    QTRY_VERIFY_WITH_TIMEOUT(holder.canReadLine() || holder.state() == QProcess::NotRunning, kt::WaitTimeoutMs);
    QCOMPARE(holder.readLine().trimmed(), QByteArray("gesperrt"));

    const Picture p = makePicture(7, 5);
    QCOMPARE(trySave(p.bitmap, file), msg::FileCreate.arg(file));
    QCOMPARE(readAll(file), old);
    QCOMPARE(statOf(file).st_ino, inode);
    QCOMPARE(listing(m_dir->path()), before);

    // Once the lock is given back the file is ours to save.
    holder.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(holder.state() == QProcess::NotRunning, kt::WaitTimeoutMs);
    QCOMPARE(trySave(p.bitmap, file), QString());
    QCOMPARE(readAll(file), EncodeBmp(p.bitmap.Image()));
    QCOMPARE(statOf(file).st_ino == inode, secondName);
}

KF_TEST_MAIN(TestFileReplacement)
#include "tst_filereplacement.moc"
