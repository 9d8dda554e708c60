#pragma once
// The desktop the program runs on. It needs an X server: it places its own
// windows, and Wayland lets a program neither place its windows nor learn
// where they are. On a Wayland desktop it runs on XWayland and reads the
// screen through the compositor.
#include <QString>

class QWidget;

namespace startup {

extern const QString NoXServer; // why the program cannot start
// Why the program cannot run on a display of this depth (%1 bits per pixel).
extern const QString UnsupportedDepth;

// Before anything else: forgets TMPDIR and XDG_RUNTIME_DIR where they name no
// folder. Qt would otherwise make its runtime folder in the temporary folder's
// place, which is then the file system's root (/runtime-root), or make the
// missing folder itself. Without them the system's /tmp serves, as glibc does
// for a TMPDIR that is no folder.
void ForgetMissingFolders();

// Before the application object: whether an X server answers on DISPLAY.
bool XServerReachable();

// After it: why Qt cannot paint windows on this screen, or empty. On a
// palette display (8 bits per pixel) it cannot, and every window would stay
// blank or crash the program.
QString UnpaintableScreen();

// After it: why no capture can reach the screen (under XWayland, where the
// compositor offers no way to it), or empty.
QString ScreenAccessProblem();

// Lets the way to the screen get ready as soon as this window is in front and
// has the focus: a desktop that wants the user's permission can ask only a
// program in front, the question belongs to this window, and the capture
// hides every window of ours.
void PrepareScreenWhenInFront(QWidget *window);

} // namespace startup
