#pragma once
// The screen as the desktop portal hands it over (org.freedesktop.portal.Screenshot,
// not interactive): the way to the screen on GNOME and KDE Plasma under Wayland.
// The portal writes the picture to a file and names it; we read it and remove it.
#include <QImage>
#include <QString>

namespace portal {

enum class Outcome {
    Picture,    // the picture of the whole desktop
    Refused,    // the user or the desktop said no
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

// Asks once, without waiting: a desktop that wants the user's permission for
// screenshots asks now, while the asking window is in front. The picture is
// thrown away.
void AskInAdvance(const QString &parentWindow);

} // namespace portal
