#pragma once
// Access to the X server beneath Qt, for what Qt does not offer: the connection
// with its screen and atoms, and the colours of a palette display.
#include <QList>
#include <QRgb>
#include <cstdint>
#include <vector>
#include <xcb/xcb.h>

namespace x11 {

// Qt's own connection when the application runs on xcb, otherwise one of our own,
// opened on first use. Null when there is no X server.
xcb_connection_t *connection();
xcb_screen_t *screen();           // the default screen of connection(), or null
xcb_atom_t atom(const char *name); // interned and cached, on connection()

// A window's property of 32-bit values, named, on connection(): see xcb::Values.
std::vector<uint32_t> values(xcb_window_t w, const char *property, xcb_atom_t type, uint32_t len = 1024);

// The first count entries of a colormap as 8-bit colours; empty when the
// server refuses.
QList<QRgb> colormapColors(xcb_connection_t *c, xcb_colormap_t colormap, int count);

} // namespace x11
