#pragma once
// What an X11 window manager keeps on the title bar of a window that asks for
// no buttons (our markers), beside the title, and how that title is shown
// whole there: a window type that drops buttons where the window manager
// honours one, and a wider window where its default theme still needs more
// room than the designed width. Measured with each one's default theme.
#include <xcb/xcb.h>

namespace wm {

// Types the window for the window manager that runs, before it first sees
// the window, so that it draws as little as it can beside the title.
void TypeForTitle(xcb_window_t window);

// The outer width at which the window manager that runs shows such a
// window's title of a dozen letters whole; 0 where the designed width does.
int TitleWidth();

} // namespace wm
