#pragma once
// Which picture file is the portal's own. The portal writes each picture to a
// file and names it; only a file it made for this request is ours to remove:
// KDE's portal names its file to the second, and overwrites a user's file of
// that name.
#include <QSet>
#include <QString>
#include <ctime>

namespace portal {

// The folder the desktop's portals keep their pictures in (XDG_PICTURES_DIR).
QString PicturesFolder();

// What the file system held before a request, to tell the file the portal
// makes for it from a file that was there before.
class Before {
public:
    // Now, and the names in the pictures folder.
    Before();
    // birthTimes false: as on a file system without birth times.
    Before(const QString &picturesFolder, bool birthTimes);

    // A regular file of ours with no other name: in the pictures folder under
    // a name it did not hold before, elsewhere born after this moment (where
    // the file system keeps birth times).
    bool Made(const QString &path) const;

private:
    timespec m_since{};
    bool m_birthTimes = true;
    QString m_folder;
    bool m_listed = false;
    QSet<QString> m_names; // of the pictures folder
};

// Removes the file if the portal made it since the snapshot, and it is still
// the file that was judged so.
void RemoveIfMade(const QString &path, const Before &snapshot);

} // namespace portal
