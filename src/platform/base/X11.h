#pragma once
// Access to the X server beneath Qt, for what Qt does not offer: frame extents
// before the first map, the root window's pixels, the clipboard's raw targets.
#include <QList>
#include <QMargins>
#include <QRgb>
#include <cstdint>
#include <functional>
#include <optional>
#include <xcb/xcb.h>

namespace x11 {

// Qt's own connection when the application runs on xcb, otherwise one of our own,
// opened on first use. Null when there is no X server.
xcb_connection_t *connection();
xcb_screen_t *screen();           // the default screen of connection(), or null
xcb_atom_t atom(const char *name); // interned and cached, on connection()

// The frame the window manager puts around an ordinary top-level window
// (_NET_FRAME_EXTENTS), learnt with a window of our own that is never shown.
// The first call waits a moment for the answer; zero while none has come.
// A later answer is still taken, and announced through onFrameExtents().
QMargins usualFrameExtents();
void askFrameExtents(); // starts the probe; usualFrameExtents() waits for the answer
bool windowManagerRunning();
// A window manager runs that announces the frame of every window it manages:
// until it has done so for a window, that window's place is not final.
bool framesAnnounced();
// The frame the window manager announced for a window that it manages now; none
// while it has not taken the window on (hidden, not yet mapped) or announced nothing.
std::optional<QMargins> frameExtents(xcb_window_t window);
// Calls back, on the GUI thread and outside Qt's event handling, whenever the
// window manager announces a frame or takes a window on or lets it go: with the
// window's id, or with 0 when the probe's answer came late.
void onFrameExtents(const std::function<void(xcb_window_t)> &callback);

// The first count entries of a colormap as 8-bit colours; empty when the
// server refuses.
QList<QRgb> colormapColors(xcb_connection_t *c, xcb_colormap_t colormap, int count);

} // namespace x11
