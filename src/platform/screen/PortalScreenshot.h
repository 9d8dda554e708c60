#pragma once
// The screen as the desktop portal hands it over (org.freedesktop.portal.Screenshot,
// not interactive): the way to the screen on GNOME and KDE Plasma under Wayland.
// The portal writes the picture to a file and names it; we read it, and remove
// it when the portal made it for us.
#include <QByteArray>
#include <QImage>
#include <QSet>
#include <QString>
#include <ctime>

namespace portal {

enum class Outcome {
    Picture,    // the picture of the whole desktop
    Cancelled,  // the portal gave up (response 1)
    Refused,    // the user or the desktop said no (response 2)
    NoPortal,   // nobody on the session bus offers screenshots
    NoAnswer,   // the portal did not answer in time
    Unreadable, // its file could not be read as a picture
};

struct Screenshot {
    Outcome outcome = Outcome::NoPortal;
    QImage picture;
};

// A quick look on the session bus: does a portal offer screenshots?
bool Available();

// Asks for a picture of the whole desktop and waits for it; meanwhile the
// program's windows are painted but take no input. parentWindow is the
// portal's handle of the window asking ("x11:<hex id>"), or empty.
Screenshot Take(const QString &parentWindow, int timeoutMs);

// The picture of the whole desktop, for a capture. Throws Exception with what
// failed and how to mend it, where that can be found out; where the program
// can mend it itself once the user agrees, the exception carries the remedy.
QImage Desktop(int timeoutMs);

// At start-up, while the window is in front and has the focus: asks the
// portal once, without waiting, unless the desktop has stored an answer for
// screenshots already. A desktop that wants the user's permission asks now,
// with that window as the question's parent; the picture is thrown away.
void Prepare(const QString &parentWindow);

// What the desktop has stored about screenshots by programs outside a sandbox,
// in xdg-desktop-portal's permission store; GNOME's portal asks only while
// nothing is stored, and refuses at once after a stored no.
enum class Permission { Unknown, Open, Granted, Denied, AskEachTime };
Permission StoredPermission();
// Forgets the stored answer, so that the desktop asks again; false when the
// store cannot be reached.
bool ForgetPermission();

// What the file system held before a request, to tell the file the portal
// makes for it from a file that was there before: KDE's portal names its
// file to the second, and overwrites a user's file of that name.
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

// The folder the desktop's portals keep their pictures in (XDG_PICTURES_DIR).
QString PicturesFolder();

} // namespace portal
