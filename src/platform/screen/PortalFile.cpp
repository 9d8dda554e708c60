#include "screen/PortalFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portal {
namespace {

struct FileStatus {
    bool exists = false;
    struct statx x{};
};

FileStatus status(const QByteArray &path)
{
    FileStatus s;
    s.exists = ::statx(AT_FDCWD, path.constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &s.x) == 0;
    return s;
}

bool before(const statx_timestamp &t, const timespec &since)
{
    return t.tv_sec < since.tv_sec || (t.tv_sec == since.tv_sec && long(t.tv_nsec) < since.tv_nsec);
}

} // namespace

QString PicturesFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
}

Before::Before() : Before(PicturesFolder(), true) {}

Before::Before(const QString &picturesFolder, bool birthTimes) : m_birthTimes(birthTimes), m_folder(picturesFolder)
{
    // The clock most file systems stamp their files with.
    clock_gettime(CLOCK_REALTIME_COARSE, &m_since);
    if (m_folder.isEmpty() || !status(QFile::encodeName(m_folder)).exists)
        return;
    // In the folder the portals use, the names tell exactly: a file of a name
    // that was there before is the user's, whatever the portal wrote into it.
    const QStringList names = QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    m_names = QSet<QString>(names.begin(), names.end());
    m_listed = true;
}

bool Before::Made(const QString &path) const
{
    const FileStatus file = status(QFile::encodeName(path));
    if (!file.exists || !S_ISREG(file.x.stx_mode) || file.x.stx_uid != ::geteuid() || file.x.stx_nlink != 1)
        return false;
    const QFileInfo info(path);
    if (m_listed && info.absolutePath() == QDir(m_folder).absolutePath())
        return !m_names.contains(info.fileName());
    // Elsewhere, born since. A file the fine clock stamped in the coarse
    // clock's last tick before now counts as new too: one tick, a few ms.
    return m_birthTimes && (file.x.stx_mask & STATX_BTIME) && !before(file.x.stx_btime, m_since);
}

// A screenshot tool must not leave one picture behind per capture; but only
// the file the portal made for this request is ours to remove.
void RemoveIfMade(const QString &path, const Before &snapshot)
{
    const QByteArray name = QFile::encodeName(path);
    const FileStatus checked = status(name);
    if (!snapshot.Made(path))
        return;
    // Still the file that was checked.
    const FileStatus now = status(name);
    if (now.exists && now.x.stx_ino == checked.x.stx_ino && now.x.stx_dev_major == checked.x.stx_dev_major
        && now.x.stx_dev_minor == checked.x.stx_dev_minor)
        ::unlink(name.constData());
}

} // namespace portal
