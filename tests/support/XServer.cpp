/*
 * Asks the X server over one shared connection which windows there are, where they lie and what
 * state they are in, and reads or sets the pixels of the root window. A query sends its request
 * and waits for the reply at once, so its answer is a snapshot that the window manager may outdate
 * right after; the waiting functions repeat such queries until they hold. A reply that fails to
 * come, as for a window that has gone, turns into an empty or zero result instead of an error. The
 * bounds build on each other: the title bar is what the outer bounds have above the client area,
 * and the outer bounds come from the announced extents or else from the framing window. Searching
 * by title is left to xdotool.
 */
#include "XServer.h"
#include "Processes.h"
#include "XWindowManager.h"
#include "base/Xcb.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cstring>

namespace kt {

namespace {
using xcb::Reply;

// A connection of our own, as another client would have.
xcb_connection_t *conn()
{
    // Opened at the first call, on the display that DISPLAY names, and kept for the rest of the
    // process: callers share it and must not disconnect it.
    static xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    return c;
}

xcb_window_t root()
{
    // This is the root of the first screen; the other functions here that need a screen take the
    // same one.
    return xcb_setup_roots_iterator(xcb_get_setup(conn())).data->root;
}

xcb_atom_t atomOf(const char *name)
{
    return xcb::Intern(conn(), name);
}
} // namespace

xcb_connection_t *xConnection()
{
    return conn();
}

QList<uint32_t> xCardinals(xcb_connection_t *c, xcb_window_t w, const char *property, const char *type)
{
    QList<uint32_t> values;
    // The length counts units of 32 bits, so at most 4096 values are read.
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, xcb::Intern(c, property), xcb::Intern(c, type), 0, 4096), nullptr));
    // A missing property comes back with format 0. One of another type than asked for keeps its
    // format but brings no data, so the loop below adds nothing.
    if (!r || r->format != 32)
        return values;
    auto *v = static_cast<const uint32_t *>(xcb_get_property_value(r.get()));
    // The length is in bytes: four frame extents make 16, hence four values. XCB packs them as
    // 32-bit numbers on every platform, unlike Xlib with its longs.
    for (int i = 0; i < xcb_get_property_value_length(r.get()) / 4; ++i)
        values << v[i];
    return values;
}

QList<uint32_t> xCardinals(xcb_window_t w, const char *property, const char *type)
{
    return xCardinals(conn(), w, property, type);
}

void setRootPicture(const QImage &picture)
{
    xcb_connection_t *c = conn();
    xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const bool deep = s->root_depth > 16;
    const QImage img = picture.convertToFormat(s->root_depth == 30 ? QImage::Format_RGB30
                                               : deep              ? QImage::Format_RGB32
                                                                   : QImage::Format_RGB16);
    // A row is sent with exactly w * bytes of data: 1920 pixels on a screen 24 bits deep make 7680
    // bytes.
    const int w = img.width(), h = img.height(), bytes = deep ? 4 : 2;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, s->root_depth, pixmap, s->root, uint16_t(w), uint16_t(h));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    for (int y = 0; y < h; ++y) // a row per request stays below any request size limit
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(w), 1, 0, int16_t(y), 0, s->root_depth,
                      uint32_t(w * bytes), img.constScanLine(y));
    // The server keeps the background for itself once it is set, so our own id of the pixmap can
    // be freed below.
    xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXMAP, &pixmap);
    // Width and height 0 mean the whole window: this paints the new background at once, where
    // setting it alone would change nothing on the screen.
    xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, pixmap);
    // The answer itself is not needed. It comes only after the server has handled the requests
    // before it, so the picture is in place on return.
    Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // done
}

QRect xFrame(xcb_window_t client)
{
    // The geometry is used for the size alone: its position is relative to the parent, which may
    // be a frame, so the place on the root comes from translating the client's corner.
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), client), nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn(), xcb_translate_coordinates(conn(), client, root(), 0, 0), nullptr));
    if (!g || !t)
        return {};
    const QList<uint32_t> e = xCardinals(client, "_NET_FRAME_EXTENTS");
    // The extents come in the order left, right, top, bottom. A client of 400x300 at 105,130 with
    // extents 5, 5, 30, 5 gives 410x335 at 100,100. Without extents each value is 0 and the client
    // area itself is the result.
    const int l = e.value(0), r = e.value(1), top = e.value(2), b = e.value(3);
    return QRect(t->dst_x - l, t->dst_y - top, g->width + l + r, g->height + top + b);
}

QRect xOnScreen(xcb_window_t client)
{
    xcb_window_t holder = client;
    // Climbs until the parent is the root. A window that vanishes on the way makes the result
    // empty.
    for (;;) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn(), xcb_query_tree(conn(), holder), nullptr));
        if (!tree)
            return {};
        if (tree->parent == tree->root)
            break;
        holder = tree->parent;
    }
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), holder), nullptr));
    if (!g)
        return {};
    // The position of a window is that of its border's outer corner, but its size leaves the
    // border out, so only the size has to grow, by the border on both sides.
    const int border = 2 * g->border_width;
    return QRect(g->x, g->y, g->width + border, g->height + border);
}

bool xViewable(xcb_window_t client)
{
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(conn(), xcb_get_window_attributes(conn(), client), nullptr));
    // Viewable asks more than mapped: the ancestors have to be mapped too, so a client inside a
    // hidden frame does not count.
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

QList<uint32_t> xFrameExtents(xcb_window_t client)
{
    return xCardinals(client, "_NET_FRAME_EXTENTS");
}

xcb_window_t xTopLevel(xcb_window_t w)
{
    for (;;) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn(), xcb_query_tree(conn(), w), nullptr));
        if (!tree)
            return XCB_NONE;
        // The root has no parent, so asked about the root this returns the root instead of
        // climbing to window 0.
        if (tree->parent == tree->root || tree->parent == XCB_NONE)
            return w;
        w = tree->parent;
    }
}

QList<xcb_window_t> xRootChildren()
{
    QList<xcb_window_t> list;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn(), xcb_query_tree(conn(), root()), nullptr));
    if (!tree)
        return list;
    // The array lies within the reply, so the ids are copied out while the reply is still held.
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
        list << children[i];
    return list;
}

QRect xFrameWindow(xcb_window_t client)
{
    // the ancestor right below the root: the window manager's frame
    xcb_window_t w = client;
    for (;;) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn(), xcb_query_tree(conn(), w), nullptr));
        if (!tree)
            return {};
        if (tree->parent == tree->root || tree->parent == XCB_NONE)
            break;
        w = tree->parent;
    }
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), w), nullptr));
    if (!g)
        return {};
    return QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
}

QRect xOuter(xcb_window_t client)
{
    // A list of any length other than four, the empty one included, counts as no announcement.
    return xFrameExtents(client).size() == 4 ? xFrame(client) : xFrameWindow(client);
}

QRect xClient(xcb_window_t client)
{
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), client), nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn(), xcb_translate_coordinates(conn(), client, root(), 0, 0), nullptr));
    if (!g || !t)
        return {};
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

QSize xScreenSize()
{
    const xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(conn())).data;
    return QSize(s->width_in_pixels, s->height_in_pixels);
}

QImage xGrabRoot(const QRect &rect)
{
    // The server refuses to read outside the root window, so the rectangle is cut to the screen
    // first. The image then has the size of what is left, and is null when nothing is.
    const QRect r = rect & QRect(QPoint(0, 0), xScreenSize());
    QImage img(r.size(), QImage::Format_RGB32);
    if (r.isEmpty())
        return img;
    // a band of rows per request stays below any reply size limit
    const int band = std::max(1, 65536 / r.width());
    // A screen of 1920x1080 is read 34 rows at a time: 32 requests, the last one for 26 rows.
    for (int y = 0; y < r.height(); y += band) {
        const int h = std::min(band, r.height() - y);
        Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            conn(), xcb_get_image(conn(), XCB_IMAGE_FORMAT_Z_PIXMAP, root(), int16_t(r.x()), int16_t(r.y() + y),
                                  uint16_t(r.width()), uint16_t(h), ~0u), nullptr));
        // The copy below takes four bytes a pixel, which these two depths deliver; at another
        // depth the result is a null image.
        if (!reply || (reply->depth != 24 && reply->depth != 32))
            return {};
        const uint8_t *data = xcb_get_image_data(reply.get());
        // The length of a row is taken from the reply itself, and rows are copied one by one, as
        // the image may lay out its own rows differently.
        const int stride = xcb_get_image_data_length(reply.get()) / h;
        for (int row = 0; row < h; ++row)
            std::memcpy(img.scanLine(y + row), data + row * stride, size_t(r.width()) * 4);
    }
    return img;
}

xcb_window_t xRootWindow()
{
    return root();
}

xcb_atom_t xAtom(const char *name)
{
    return atomOf(name);
}

bool xViewable(const QList<QWidget *> &windows)
{
    // winId() creates the native window where a widget has none yet; that one is not mapped, so
    // the answer is false. An empty list gives true.
    return std::all_of(windows.begin(), windows.end(), [](QWidget *w) { return xViewable(xcb_window_t(w->winId())); });
}

QList<xcb_window_t> xStacking()
{
    // The window manager keeps this list, so it leaves out windows that it does not manage, such
    // as menus, and is empty where nobody sets it.
    QList<xcb_window_t> list;
    for (uint32_t w : xCardinals(root(), "_NET_CLIENT_LIST_STACKING", "WINDOW"))
        list << w;
    return list;
}

xcb_window_t xActiveWindow()
{
    return xCardinals(root(), "_NET_ACTIVE_WINDOW", "WINDOW").value(0);
}

QList<xcb_window_t> xFindWindows(const QString &title, bool onlyVisible)
{
    QStringList args{QStringLiteral("search")};
    if (onlyVisible)
        args << QStringLiteral("--onlyvisible");
    // xdotool takes the name as a regular expression. Escaped and anchored at both ends, "a.b"
    // finds neither "axb" nor "a.b - 2".
    args << QStringLiteral("--name") << QStringLiteral("^%1$").arg(QRegularExpression::escape(title));
    // A window manager's frame may carry the title of the window it holds
    // (mutter 48 draws its frames in a client of its own, each frame a
    // top-level window of that title): where one runs, a visible window is
    // one that it has taken on (WM_STATE).
    const bool clientsOnly = onlyVisible && windowManagerRunning();
    QList<xcb_window_t> ids;
    for (const QString &line : run(QStringLiteral("xdotool"), args).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto id = xcb_window_t(line.trimmed().toULong());
        // The first value of WM_STATE is the state, 0 for a withdrawn window. A window without the
        // property gives 0 here as well, so both are left out.
        if (!clientsOnly || xCardinals(id, "WM_STATE", "WM_STATE").value(0) != 0)
            ids << id;
    }
    return ids;
}

xcb_window_t xWaitWindow(const QString &title, int timeoutMs, bool onlyVisible)
{
    xcb_window_t found = 0;
    (void)QTest::qWaitFor([&] {
        // Each try runs xdotool anew. Of several matches the first one in its output is taken.
        found = xFindWindows(title, onlyVisible).value(0);
        return found != 0;
    }, timeoutMs);
    return found;
}

xcb_window_t xWaitNewWindow(const QString &title, const QList<xcb_window_t> &known, int timeoutMs)
{
    xcb_window_t found = 0;
    (void)QTest::qWaitFor([&] {
        // The known windows have to be listed before the action that opens the new one: a window
        // already among them is passed over until the time is up.
        for (xcb_window_t w : xFindWindows(title))
            if (!known.contains(w)) {
                found = w;
                return true;
            }
        return false;
    }, timeoutMs);
    return found;
}

xcb_window_t xFocus()
{
    Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn(), xcb_get_input_focus(conn()), nullptr));
    // The focus need not be a window: the server may also answer 1, for the focus that follows the
    // pointer's root.
    return r ? r->focus : xcb_window_t(XCB_NONE);
}

bool xWaitKeyboard(xcb_window_t window, int timeoutMs)
{
    // Window 0 fails at once, without waiting. The three conditions have to hold in the same try,
    // since the window manager may call a window active before the server has given it the focus,
    // or the other way round.
    if (window && QTest::qWaitFor([&] { return xViewable(window) && xFocus() == window && xActiveWindow() == window; },
                                  timeoutMs))
        return true;
    qWarning("window 0x%x does not get the keyboard: viewable %d, input focus 0x%x, active window 0x%x", window,
             int(window && xViewable(window)), xFocus(), xActiveWindow());
    return false;
}

QList<xcb_window_t> xPopups()
{
    // Not told by their window type: a menu that Qt shows again after a modal
    // dialog comes in a new native window that carries only the normal type.
    QList<xcb_window_t> popups;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn(), xcb_query_tree(conn(), root()), nullptr));
    if (!tree)
        return popups;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(conn(), xcb_get_window_attributes(conn(), children[i]), nullptr));
        // Override-redirect alone is not enough: programs may keep such windows unmapped for later
        // use.
        if (a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE)
            popups << children[i];
    }
    return popups;
}

QRect xTitleBar(xcb_window_t client)
{
    const QRect outer = xOuter(client), inner = xClient(client);
    // With the outer bounds from 100 down and the client area from 130 down, the bar is 30 high.
    // It spans the side borders too, and is empty where nothing is drawn above the client.
    return QRect(outer.left(), outer.top(), outer.width(), inner.top() - outer.top());
}

bool xPointerGrabbed()
{
    // X has no request that asks about a grab, so this tries to take one: the refusal tells that
    // another client has it.
    Reply<xcb_grab_pointer_reply_t> r(xcb_grab_pointer_reply(
        conn(), xcb_grab_pointer(conn(), 0, root(), 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                 XCB_CURRENT_TIME), nullptr));
    const bool grabbed = r && r->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    // A grab that we got has to be given back at once, or it would itself keep clicks from the
    // windows under test.
    if (r && r->status == XCB_GRAB_STATUS_SUCCESS)
        xcb_ungrab_pointer(conn(), XCB_CURRENT_TIME);
    // The ungrab has no reply to wait for. Left in the connection's buffer, it would let our own
    // grab go on until the next request is sent.
    xcb_flush(conn());
    return grabbed;
}

QPoint xPointer()
{
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(conn(), xcb_query_pointer(conn(), root()), nullptr));
    // -1,-1 stands for no answer, a point that lies outside the screen.
    return p ? QPoint(p->root_x, p->root_y) : QPoint(-1, -1);
}

} // namespace kt
