#pragma once
// The desktop the program runs on. It needs an X server: it places its own
// windows and reads the screen's pixels, and Wayland lets a program do neither.
#include <QString>

namespace desktop {

extern const QString NoXServer;  // why the program cannot start
extern const QString OnXWayland; // what it cannot see there
// Why the program cannot run on a display of this depth (%1 bits per pixel).
extern const QString UnsupportedDepth;

// Before the application object: true when an X server answers on DISPLAY.
// Otherwise tells the user why the program cannot run, on standard error and,
// on a Wayland desktop where Qt can show one, in a box; then false.
bool RequireXServer(int &argc, char **argv);

// After it: true when Qt can paint windows on the screen. On a palette display
// (8 bits per pixel) it cannot, and every window would stay blank or crash the
// program; then says so on standard error and returns false. No box: there is
// nothing that could paint one.
bool RequirePaintableScreen();

// After it: under XWayland the windows of Wayland programs are not on the X
// screen and come out black; says so at start-up, then the program runs on.
bool OnXWaylandServer();
void WarnIfXWayland();

} // namespace desktop
