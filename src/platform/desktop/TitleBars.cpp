#include "desktop/TitleBars.h"
#include "desktop/WindowManager.h"
#include "base/X11.h"
#include "base/Xcb.h"

#include <QByteArray>
#include <cstring>
#include <vector>

namespace wm {
namespace {

struct TitleBar {
    const char *name;  // as the window manager names itself, at its start
    const char *type;  // the window type that drops buttons there, or none
    int width;         // the outer width its default theme needs, or 0
    bool ungrouped;    // the type only without a window group, see TypeForTitle
};

// The widths hold "rechts unten" whole on Debian 12 and 13.
constexpr TitleBar titleBars[] = {
    // An icon, minimize, maximize and close whatever the Motif hints say; a
    // toolbar keeps the icon and close.
    {"Openbox", "_NET_WM_WINDOW_TYPE_TOOLBAR", 132, true},
    // Minimize and maximize for every window that takes input and can be
    // resized; a toolbar keeps its icon alone.
    {"KWin", "_NET_WM_WINDOW_TYPE_TOOLBAR", 144, false},
    // A shade button on every window with a border.
    {"Xfwm4", nullptr, 128, false},
    // The window's icon.
    {"Metacity (Marco)", nullptr, 132, false},
    // A window menu button; a utility window's title is set smaller.
    {"Mutter (Muffin)", "_NET_WM_WINDOW_TYPE_UTILITY", 120, true},
    // The window's icon, in a large font.
    {"IceWM", nullptr, 140, false},
};

const TitleBar *running()
{
    const QByteArray name = Name();
    for (const TitleBar &bar : titleBars)
        if (name == bar.name || (name.startsWith(bar.name) && name.at(int(std::strlen(bar.name))) == ' '))
            return &bar;
    return nullptr;
}

} // namespace

void TypeForTitle(xcb_window_t window)
{
    xcb_connection_t *c = x11::connection();
    const TitleBar *bar = running();
    if (!c || !window || !bar || !bar->type)
        return;
    const xcb_atom_t type = x11::atom(bar->type);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, x11::atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    if (bar->ungrouped) {
        // A window of such a type that belongs to a window group stays in
        // front of every other window of the group there, the control window
        // included: out of the group it is stacked as any other.
        constexpr uint32_t WindowGroupHint = 64;
        const xcb::Reply<xcb_get_property_reply_t> hints =
            xcb::Property(c, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 9);
        if (hints && hints->format == 32 && xcb_get_property_value_length(hints.get()) >= 36) {
            uint32_t value[9];
            std::memcpy(value, xcb_get_property_value(hints.get()), sizeof value);
            value[0] &= ~WindowGroupHint;
            value[8] = 0;
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, value);
        }
    }
    xcb_flush(c);
}

// mutter 48 and later have their frames drawn by a client of their own,
// mutter-x11-frames, whose header bar (GTK's, in the desktop's font) needs
// more room than mutter's own frames did; it runs from the start.
bool framesClient()
{
    xcb_connection_t *c = x11::connection();
    if (!c || !CheckWindow())
        return false;
    xcb::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x11::screen()->root), nullptr));
    if (!tree)
        return false;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    std::vector<xcb_get_property_cookie_t> cookies;
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
        cookies.push_back(xcb_get_property(c, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 16));
    bool found = false;
    for (const xcb_get_property_cookie_t &cookie : cookies) {
        xcb::Reply<xcb_get_property_reply_t> cls(xcb_get_property_reply(c, cookie, nullptr));
        found = found || (cls && QByteArray(static_cast<const char *>(xcb_get_property_value(cls.get())),
                                           xcb_get_property_value_length(cls.get()))
                                     .startsWith(QByteArrayLiteral("mutter-x11-frames\0")));
    }
    return found;
}

int TitleWidth()
{
    if (framesClient())
        return 156;
    const TitleBar *bar = running();
    return bar ? bar->width : 0;
}

} // namespace wm
