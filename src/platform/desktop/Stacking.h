#pragma once
// The order of our windows on the screen under an X11 window manager, and
// what it offers the user to do with them.
#include <xcb/xcb.h>

namespace wm {

// Brings a window of ours in front of the others once the window manager has
// taken it on, after every window asked for before it: the last one asked for
// ends in front, however late or in whatever order the window manager maps
// them, and whatever it does with them on the way (keeping a new window
// behind the active one, say).
//
// A window manager may give a frame an invisible border to resize by, which
// takes clicks beyond what it shows (metacity, mutter, marco, muffin). Among
// the windows brought to the front together, where such a border of a later
// one would lie over the client area of an earlier one, the earlier one comes
// in front of it, so that every control of ours that shows takes its click.
void ToFront(xcb_window_t window);
// A window of ours became the active one: the window manager raised it, and
// what ToFront put in front of it for its frame comes in front again.
void Activated(xcb_window_t window);
// The window is being hidden: it no longer waits to come to the front.
void Forget(xcb_window_t window);

// Through the Motif hints the window manager is asked to offer nothing but
// moving and resizing the window, and to draw a title and a border without
// buttons or a window menu.
void ToolWindow(xcb_window_t window);

// The window manager that runs tiles ordinary windows: i3, which floats
// windows of certain types by itself.
bool Tiles();
// Makes a window float there, before it is first shown: a small window of
// tools (_NET_WM_WINDOW_TYPE_UTILITY). Elsewhere that type has other
// consequences (kept above the application's other windows under some), so
// it is given only where windows are tiled.
void Float(xcb_window_t window);

} // namespace wm
