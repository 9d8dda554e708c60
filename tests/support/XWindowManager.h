#pragma once
// The window manager that runs: who it is, asking it as a pager or another
// program would, and waiting until it and a window's program are through.
#include "WaitTimeout.h"

#include <QList>
#include <QRect>
#include <QString>
#include <xcb/xcb.h>

namespace kt {

// The running window manager's name as it announces it; empty when none does.
QString windowManagerName();
// Whether a compositing manager draws the screen: then it paints its own
// background, and not the root window's.
bool compositing();
// The process of the running window manager, 0 when it does not say.
qint64 windowManagerPid();
// A window manager runs: the check window that the root names is alive (a
// killed one leaves the root's property behind).
bool windowManagerRunning();
// Waits until the window manager has dealt with everything that happened so far
// (it answers a frame-extents question in turn); false when it does not answer.
bool windowManagerSynced(int timeoutMs = WaitTimeoutMs);
// Waits until the window manager has dealt with everything that happened so
// far, and then the program of this window has handled all that came back
// (moves, sizes, frames): the state of both at rest. False when one does not answer.
bool xSettled(xcb_window_t window);
// The same with any window manager, whether or not it answers frame
// questions: it carries out what a window that it does not manage asks, in
// turn. Until the window's bounds come out the same twice, as the program
// and the window manager answer each other.
bool xAtRest(xcb_window_t window);
// Sends the window's program a ping (_NET_WM_PING) and waits for the answer:
// true once the program has handled every X event sent to it before.
bool xPing(xcb_window_t client, int timeoutMs = WaitTimeoutMs);
// Waits until the window manager has maximized the window, where it
// maximizes at all, and the window's program has handled all that came with
// it: a click on the way lands elsewhere.
bool xMaximizedAtRest(xcb_window_t window);
// Moves a window as another program would (ConfigureWindow on the client;
// a window manager may adjust the request).
void xMove(xcb_window_t client, int x, int y);
// Asks the window manager to restore a maximized window, as its title-bar button does.
void xRestore(xcb_window_t client);
// Asks the window manager to close a window, as its close button does.
void xRequestClose(xcb_window_t client);

// Under sway: a window's outer bounds as sway shows it, title bar and border
// included; null when sway shows no window of that title.
QRect swayOuter(const QString &title);

} // namespace kt
