#include "base/X11.h"
#include "base/Xcb.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QByteArray>
#include <QThread>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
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

Reply<xcb_get_property_reply_t> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint32_t len)
{
    xcb_connection_t *c = connection();
    return Reply<xcb_get_property_reply_t>(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, len), nullptr));
}

bool supported(xcb_atom_t wanted)
{
    auto r = property(screen()->root, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 1024);
    if (!r || r->format != 32)
        return false;
    auto *atoms = static_cast<xcb_atom_t *>(xcb_get_property_value(r.get()));
    int n = xcb_get_property_value_length(r.get()) / 4;
    return std::find(atoms, atoms + n, wanted) != atoms + n;
}

} // namespace

xcb_connection_t *connection()
{
    if (xcb_connection_t *c = qtConnection())
        return c;
    if (!ownConnection) {
        xcb_connection_t *c = xcb_connect(nullptr, &ownScreen);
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

bool windowManagerRunning()
{
    xcb_screen_t *s = screen();
    if (!s)
        return false;
    auto r = property(s->root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 1);
    return r && xcb_get_property_value_length(r.get()) == 4;
}

namespace {
std::optional<QMargins> extentsOf(xcb_window_t window)
{
    auto r = property(window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) != 16)
        return std::nullopt;
    auto *v = static_cast<const uint32_t *>(xcb_get_property_value(r.get()));
    return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3])); // left, right, top, bottom
}

// The window manager has taken the window on (WM_STATE normal) and mapped it.
bool managedAndMapped(xcb_window_t window)
{
    xcb_connection_t *c = connection();
    const xcb_atom_t type = atom("WM_STATE");
    auto state = property(window, type, type, 1);
    if (!state || state->format != 32 || xcb_get_property_value_length(state.get()) < 4
        || *static_cast<const uint32_t *>(xcb_get_property_value(state.get())) != 1)
        return false;
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    return a && a->map_state != XCB_MAP_STATE_UNMAPPED;
}
} // namespace

std::optional<QMargins> frameExtents(xcb_window_t window)
{
    // A window manager that lets go of a window (hidden) leaves zero extents
    // behind; it announces the new frame before it maps the window again.
    if (!connection() || !window || !managedAndMapped(window))
        return std::nullopt;
    return extentsOf(window);
}

bool framesAnnounced()
{
    return windowManagerRunning() && supported(atom("_NET_FRAME_EXTENTS"));
}

namespace {
// The probe: a window of ours that is never shown, whose frame the window
// manager is asked to announce. Asked early, read when first needed, so the
// window manager's answer overlaps with building the first window. A window
// manager that is busy may answer much later; the probe then stays until it does.
struct FrameProbe {
    bool asked = false, answered = false, waited = false;
    xcb_window_t window = 0;
    QMargins extents;
};
FrameProbe probe;

bool takeProbeAnswer()
{
    if (!probe.window)
        return false;
    const std::optional<QMargins> extents = extentsOf(probe.window); // answered, never managed
    if (!extents)
        return false;
    probe.extents = *extents;
    probe.answered = true;
    xcb_destroy_window(connection(), probe.window);
    xcb_flush(connection());
    probe.window = 0;
    return true;
}

std::vector<std::function<void(xcb_window_t)>> frameCallbacks;

void announce(xcb_window_t window)
{
    // Qt is in the middle of its own event handling here: call back after it.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [window] {
        const auto callbacks = frameCallbacks;
        for (const auto &callback : callbacks)
            callback(window);
    }, Qt::QueuedConnection);
}

// Sees every event on Qt's connection, the probe's included.
class FrameWatch : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
            if (notify->atom != atom("_NET_FRAME_EXTENTS") && notify->atom != atom("WM_STATE"))
                break;
            if (notify->window == probe.window) {
                if (takeProbeAnswer())
                    announce(0);
            } else {
                announce(notify->window);
            }
            break;
        }
        case XCB_MAP_NOTIFY:
            announce(reinterpret_cast<xcb_map_notify_event_t *>(event)->window);
            break;
        default:
            break;
        }
        return false;
    }
};

void watchFrames()
{
    static FrameWatch *watch = nullptr;
    if (watch || !qtConnection())
        return;
    watch = new FrameWatch; // lives as long as the program
    QCoreApplication::instance()->installNativeEventFilter(watch);
}
} // namespace

void onFrameExtents(const std::function<void(xcb_window_t)> &callback)
{
    watchFrames();
    frameCallbacks.push_back(callback);
}

void askFrameExtents()
{
    xcb_connection_t *c = connection();
    if (probe.asked || !c || !windowManagerRunning())
        return;
    probe.asked = true;
    const xcb_atom_t request = atom("_NET_REQUEST_FRAME_EXTENTS");
    if (!supported(request))
        return;
    watchFrames();
    xcb_screen_t *s = screen();
    probe.window = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE; // for an answer after the wait
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe.window, s->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = probe.window;
    ev.type = request;
    xcb_send_event(c, 0, s->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&ev));
    xcb_flush(c);
}

QMargins usualFrameExtents()
{
    askFrameExtents();
    if (probe.answered || !probe.window)
        return probe.extents;
    if (!probe.waited) {
        probe.waited = true;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 500 && !takeProbeAnswer())
            QThread::usleep(200);
    } else {
        takeProbeAnswer();
    }
    return probe.extents;
}

QList<QRgb> colormapColors(xcb_connection_t *c, xcb_colormap_t colormap, int count)
{
    QList<QRgb> colors;
    if (!c || count <= 0)
        return colors;
    std::vector<uint32_t> pixels(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        pixels[size_t(i)] = uint32_t(i);
    xcb_generic_error_t *error = nullptr;
    Reply<xcb_query_colors_reply_t> r(
        xcb_query_colors_reply(c, xcb_query_colors(c, colormap, uint32_t(count), pixels.data()), &error));
    std::free(error);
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
