#pragma once
// The desktop the program runs on. It needs an X server: it places its own
// windows, and Wayland lets a program neither place its windows nor learn
// where they are. On a Wayland desktop it runs on XWayland and reads the
// screen through the compositor.
#include <QString>

class QWidget;

namespace desktop {

extern const QString NoXServer; // why the program cannot start
// Why the program cannot run on a display of this depth (%1 bits per pixel).
extern const QString UnsupportedDepth;

// Before the application object: whether an X server answers on DISPLAY.
bool XServerReachable();

// After it: true when Qt can paint windows on the screen. On a palette display
// (8 bits per pixel) it cannot, and every window would stay blank or crash the
// program; then says so on standard error and returns false. No box: there is
// nothing that could paint one.
bool RequirePaintableScreen();

// After it: why no capture can reach the screen (under XWayland, where the
// compositor offers no way to it), or empty.
QString ScreenAccessProblem();

// Lets the way to the screen get ready as soon as this window is in front and
// has the focus: a desktop that wants the user's permission can ask only a
// program in front, the question belongs to this window, and the capture
// hides every window of ours.
void PrepareScreenWhenInFront(QWidget *window);

} // namespace desktop
