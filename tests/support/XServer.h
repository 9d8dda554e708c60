#pragma once
// The X server as another program sees it: windows, their bounds, stacking,
// focus and properties, the pointer, and the screen's pixels.
#include "WaitTimeout.h"

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <xcb/xcb.h>

class QWidget;

namespace kt {

// The tests' own connection, as another client would have.
xcb_connection_t *xConnection();
xcb_window_t xRootWindow();
xcb_atom_t xAtom(const char *name);
// Makes the picture the root window's background (converted to the screen's
// depth): the server itself repaints what hidden windows uncover, also while
// the test process sleeps in a capture's pause.
void setRootPicture(const QImage &picture);
// Outer bounds of a client window: its position on the root plus the frame
// extents the window manager announced.
QRect xFrame(xcb_window_t client);
// Outer bounds as the screen shows them, whatever any program announces: the
// window that holds the client on the root (a window manager's frame, or the
// client itself), border included.
QRect xOnScreen(xcb_window_t client);
bool xViewable(xcb_window_t client);
// Whether all these windows of ours are mapped on the server. A window shown
// is mapped by the window manager in its own time; hidden before that, it may
// be mapped all the same: tests wait for this before they hide a window again.
bool xViewable(const QList<QWidget *> &windows);
QList<xcb_window_t> xStacking();        // bottom to top
xcb_window_t xActiveWindow();
QList<uint32_t> xCardinals(xcb_window_t w, const char *property, const char *type = "CARDINAL");
// The same on a connection of the caller's.
QList<uint32_t> xCardinals(xcb_connection_t *c, xcb_window_t w, const char *property, const char *type = "CARDINAL");
// Window ids of windows with exactly this title; the visible ones are those
// the window manager has taken on, where one runs, and never its frames.
QList<xcb_window_t> xFindWindows(const QString &title, bool onlyVisible = true);
xcb_window_t xWaitWindow(const QString &title, int timeoutMs = WaitTimeoutMs, bool onlyVisible = true);
// A visible window of that title that is none of the given ones: a box that
// carries the title of the window it belongs to is a window of its own.
xcb_window_t xWaitNewWindow(const QString &title, const QList<xcb_window_t> &known, int timeoutMs = WaitTimeoutMs);
// The window that has the X input focus, where typed keys go.
xcb_window_t xFocus();
// Waits until the window is mapped, active and has the input focus, so that
// the next keys reach it; false on timeout.
bool xWaitKeyboard(xcb_window_t window, int timeoutMs = WaitTimeoutMs);
// Override-redirect windows that are mapped now: menus, completions, and
// whatever else sits outside the window manager's care.
QList<xcb_window_t> xPopups();
// A client window's outer bounds as drawn on the screen: the client plus the
// frame extents the window manager announced, or, where it announces none
// (i3), the window it framed the client in.
QRect xOuter(xcb_window_t client);
// The window the window manager framed the client in, on the screen: it takes
// clicks also where it shows nothing (an invisible border to resize by).
QRect xFrameWindow(xcb_window_t client);
// Whether the window manager announced a frame for the client, and which.
QList<uint32_t> xFrameExtents(xcb_window_t client);
// The client area on the screen, and whether anything of the window shows.
QRect xClient(xcb_window_t client);
// What the X server shows in that rectangle of the root window (24 or 32
// bits deep): the screen as a program that grabs it sees it, composited.
QImage xGrabRoot(const QRect &rect);
QSize xScreenSize();
// The ancestor of a window right below the root: the window manager's frame,
// or the window itself.
xcb_window_t xTopLevel(xcb_window_t w);
// The root's children, bottom to top.
QList<xcb_window_t> xRootChildren();
// The title bar that the window manager draws above a client window: the
// part of its outer bounds above the client area.
QRect xTitleBar(xcb_window_t client);
// Where the X server has its pointer, in root coordinates. Under XWayland
// that is where the compositor last showed it over an X window.
QPoint xPointer();
// Whether another client holds the pointer grabbed: then clicks go to it.
bool xPointerGrabbed();

} // namespace kt
