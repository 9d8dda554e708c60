/*
 * Picks the X connection the process works on and answers questions about screen, atoms,
 * properties and palette through it. connection() prefers Qt's xcb connection and otherwise opens
 * one of its own, kept for later calls. screen(), atom() and values() ask it anew each time, so
 * they follow a switch between the two, while colormapColors() uses the connection its caller
 * passes.
 */
#include "base/X11.h"
#include "base/Xcb.h"

#include <QGuiApplication>
#include <QHash>
#include <QByteArray>
#include <cstdlib>
#include <vector>

namespace x11 {
namespace {

using xcb::Reply;

xcb_connection_t *ownConnection = nullptr;
int ownScreen = 0;

xcb_connection_t *qtConnection()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return nullptr;
    auto *native = app->nativeInterface<QNativeInterface::QX11Application>();
    return native ? native->connection() : nullptr;
}

} // namespace

xcb_connection_t *connection()
{
    if (xcb_connection_t *c = qtConnection())
        return c;
    if (!ownConnection) {
        xcb_connection_t *c = xcb_connect(nullptr, &ownScreen);
        // xcb_connect returns an object even on failure, and that must be released too.
        // ownConnection stays null, so the next call tries again.
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return nullptr;
        }
        ownConnection = c;
    }
    return ownConnection;
}

xcb_screen_t *screen()
{
    xcb_connection_t *c = connection();
    if (!c)
        return nullptr;
    int wanted = ownScreen;
    if (c != ownConnection) { // Qt opens the display's default screen
        char *host = nullptr;
        int display = 0;
        // ownScreen belongs to the fallback connection. For Qt's the number comes from DISPLAY:
        // ":0.1" gives 1, ":0" gives 0.
        wanted = 0;
        if (xcb_parse_display(std::getenv("DISPLAY"), &host, &display, &wanted))
            std::free(host);
    }
    return xcb::ScreenOf(c, wanted);
}

xcb_atom_t atom(const char *name)
{
    static QHash<QByteArray, xcb_atom_t> cache;
    static xcb_connection_t *cachedFor = nullptr;
    xcb_connection_t *c = connection();
    if (!c)
        return XCB_ATOM_NONE;
    // Atom numbers hold for one server, so a change of connection empties the cache.
    if (c != cachedFor) {
        cache.clear();
        cachedFor = c;
    }
    const QByteArray key(name);
    auto found = cache.constFind(key);
    if (found != cache.cend())
        return *found;
    const xcb_atom_t a = xcb::Intern(c, name);
    cache.insert(key, a);
    return a;
}

std::vector<uint32_t> values(xcb_window_t w, const char *property, xcb_atom_t type, uint32_t len)
{
    xcb_connection_t *c = connection();
    return c ? xcb::Values(c, w, atom(property), type, len) : std::vector<uint32_t>();
}

QList<QRgb> colormapColors(xcb_connection_t *c, xcb_colormap_t colormap, int count)
{
    QList<QRgb> colors;
    if (!c || count <= 0)
        return colors;
    // On a palette display the pixel value is the colormap index; asking for 0 to count - 1
    // returns the colours in palette order.
    std::vector<uint32_t> pixels(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        pixels[size_t(i)] = uint32_t(i);
    Reply<xcb_query_colors_reply_t> r(
        xcb_query_colors_reply(c, xcb_query_colors(c, colormap, uint32_t(count), pixels.data()), nullptr));
    if (!r)
        return colors;
    const xcb_rgb_t *rgb = xcb_query_colors_colors(r.get());
    const int n = xcb_query_colors_colors_length(r.get());
    colors.reserve(n);
    for (int i = 0; i < n; ++i) // 16-bit channels; the high byte is the 8-bit value
        colors.append(qRgb(rgb[i].red >> 8, rgb[i].green >> 8, rgb[i].blue >> 8));
    return colors;
}

} // namespace x11
