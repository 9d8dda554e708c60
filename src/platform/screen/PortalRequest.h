#pragma once
// One request to the desktop portal for a picture of the whole desktop
// (org.freedesktop.portal.Screenshot, not interactive), and its answer. The
// portal writes the picture to a file and names it; we read it, and remove it
// when the portal made it for us.
#include <QImage>
#include <QString>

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

// Asks once without waiting, with parentWindow as the parent of any question
// the desktop asks; the picture, should one come, is thrown away. Two minutes
// on it waits no more, and a file that comes later is left alone.
void AskInAdvance(const QString &parentWindow);

} // namespace portal
