#pragma once
// The desktop the program runs on. It needs an X server: it places its own
// windows, and Wayland lets a program neither place its windows nor learn
// where they are. On a Wayland desktop it runs on XWayland and reads the
// screen through the compositor.
#include <QString>

namespace desktop {

extern const QString NoXServer;      // why the program cannot start
extern const QString NoScreenAccess; // XWayland, and no way to the screen
// Why the program cannot run on a display of this depth (%1 bits per pixel).
extern const QString UnsupportedDepth;

// Before anything else: forgets TMPDIR and XDG_RUNTIME_DIR where they name no
// folder. Qt would otherwise make its runtime folder in the temporary folder's
// place, which is then the file system's root (/runtime-root), or make the
// missing folder itself. Without them the system's /tmp serves, as glibc does
// for a TMPDIR that is no folder.
void ForgetMissingFolders();

// Before the application object: true when an X server answers on DISPLAY.
// Otherwise tells the user why the program cannot run, on standard error and,
// on a Wayland desktop where Qt can show one, in a box; then false.
bool RequireXServer(int &argc, char **argv);

// After it: true when Qt can paint windows on the screen. On a palette display
// (8 bits per pixel) it cannot, and every window would stay blank or crash the
// program; then says so on standard error and in a window that the X server
// draws by itself, waits until the user closes it, and returns false.
bool RequirePaintableScreen();

// After it: under XWayland the windows of Wayland programs are not on the X
// screen, so the compositor must give the pictures. Where it offers no way to
// the screen, says so at start-up, and the program runs on. Where the way is
// the desktop portal, asks it once as soon as the main window is in front: a
// desktop that wants the user's permission can ask only a program in front,
// and the capture hides every window of ours.
bool OnXWaylandServer();
void CheckScreenAccess();

} // namespace desktop
