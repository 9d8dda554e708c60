#pragma once
// What a user does, from outside the program (xdotool, xclip): keys,
// clicks, menus, typing, and the clipboard.
#include <QByteArray>
#include <QString>
#include <xcb/xcb.h>

namespace kt {

// Sends keys to the focused window, as a user would type them.
void xKey(const QString &keys);
// Releases every key that the tests press, should one have stayed down (a
// key sent to a window that closed on it): auto-repeat would go on typing it
// into what comes next.
void xReleaseKeys();
// Clicks at a point of a client window (client coordinates).
void xClick(xcb_window_t window, int x, int y);
// The same, the pointer moved there first and the click once it is there.
void xPointAndClick(xcb_window_t window, int x, int y);
// Opens a window's menu bar menu with a click at x, y of its client area, waits
// for the menu's popup window, and picks the n-th item (1-based) by keyboard.
bool xPickMenuItem(xcb_window_t window, int x, int y, int item);
// Types text into the focused field of the window, after waiting for the
// window to have the keyboard; then selects the field's text and waits until
// the selection reads back as the text, so that the field holds it. Leaves the
// text selected.
bool xTypeInto(xcb_window_t window, const QString &text);
// Picks the n-th item (1-based) of a menu bar menu by a click at x, y of the
// window's client area and keys, whether or not the window has the keyboard:
// the open menu takes the keys.
bool xClickMenuItem(xcb_window_t window, int x, int y, int item);
// The text of the PRIMARY selection: what is selected in a text field.
QString xPrimarySelection();
// The clipboard as xclip reads and writes it on this X server.
QByteArray clipboard(const QString &target);
void putText(const QString &text);
// Puts text on the clipboard and waits until it offers no picture any more:
// what a capture puts there afterwards is then the capture's.
bool clearPicture();

} // namespace kt
