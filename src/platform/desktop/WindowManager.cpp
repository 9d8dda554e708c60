#include "desktop/WindowManager.h"
#include "base/X11.h"
#include "base/Xcb.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace wm {
namespace {

using xcb::Reply;

std::optional<xcb_window_t> windowProperty(xcb_window_t w, const char *name)
{
    const std::vector<uint32_t> v = x11::values(w, name, XCB_ATOM_WINDOW, 1);
    return v.empty() ? std::nullopt : std::optional<xcb_window_t>(v[0]);
}

bool mapped(xcb_window_t w)
{
    xcb_connection_t *c = x11::connection();
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    return a && a->map_state != XCB_MAP_STATE_UNMAPPED;
}

// WM_STATE: 1 normal, 3 iconic, 0 withdrawn; none when the property is not there.
std::optional<uint32_t> wmState(xcb_window_t window)
{
    const std::vector<uint32_t> v = x11::values(window, "WM_STATE", x11::atom("WM_STATE"), 1);
    return v.empty() ? std::nullopt : std::optional<uint32_t>(v[0]);
}

std::optional<QMargins> extentsOf(xcb_window_t window)
{
    const std::vector<uint32_t> v = x11::values(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL, 4);
    if (v.size() != 4)
        return std::nullopt;
    return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3])); // left, right, top, bottom
}

} // namespace

xcb_window_t CheckWindow()
{
    xcb_screen_t *s = x11::screen();
    if (!s)
        return 0;
    const std::optional<xcb_window_t> check = windowProperty(s->root, "_NET_SUPPORTING_WM_CHECK");
    // A living check window names itself in the same property. If the id is stale, the second read
    // yields nothing or another id, which differs from the first, and the result is 0.
    return check && windowProperty(*check, "_NET_SUPPORTING_WM_CHECK") == check ? *check : 0;
}

bool Running()
{
    return CheckWindow() != 0;
}

QByteArray Name()
{
    const xcb_window_t check = CheckWindow();
    if (!check)
        return {};
    return xcb::Text(x11::connection(), check, x11::atom("_NET_WM_NAME"), x11::atom("UTF8_STRING"), 64);
}

bool TakingOver()
{
    xcb_connection_t *c = x11::connection();
    if (!c || Running())
        return false;
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, x11::atom("WM_S0")), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

bool Supports(const char *hint)
{
    xcb_screen_t *s = x11::screen();
    if (!s)
        return false;
    const std::vector<uint32_t> atoms = x11::values(s->root, "_NET_SUPPORTED", XCB_ATOM_ATOM);
    return std::find(atoms.begin(), atoms.end(), x11::atom(hint)) != atoms.end();
}

bool AnnouncesFrames()
{
    return Running() && Supports("_NET_FRAME_EXTENTS");
}

std::optional<QMargins> FrameOf(xcb_window_t window)
{
    // A window manager that lets go of a window (hidden) leaves zero extents
    // behind; it announces the new frame before it maps the window again.
    if (!x11::connection() || !window || !TakenOn(window) || !Running())
        return std::nullopt;
    return extentsOf(window);
}

bool TakenOn(xcb_window_t window)
{
    return x11::connection() && window && wmState(window) == 1u && mapped(window);
}

xcb_window_t Holder(xcb_window_t window)
{
    xcb_connection_t *c = x11::connection();
    if (!c || !window)
        return 0;
    for (;;) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            return 0;
        if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE)
            return window;
        window = tree->parent;
    }
}

std::optional<QRect> ClientOnScreen(xcb_window_t window)
{
    xcb_connection_t *c = x11::connection();
    if (!c || !window)
        return std::nullopt;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, x11::screen()->root, 0, 0), nullptr));
    if (!g || !t)
        return std::nullopt;
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

std::optional<QRect> OuterOnScreen(xcb_window_t window)
{
    if (!x11::connection() || !window || !mapped(window))
        return std::nullopt;
    const std::optional<QRect> client = ClientOnScreen(window);
    if (!client || !Running())
        return client;
    if (const std::optional<QMargins> frame = FrameOf(window))
        return client->marginsAdded(*frame);
    const xcb_window_t holder = Holder(window);
    if (!holder || holder == window)
        return client;
    // The frame window's border is part of what the window manager shows.
    xcb_connection_t *c = x11::connection();
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, holder), nullptr));
    if (!g)
        return client;
    return QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
}

void Maximize(xcb_window_t window)
{
    xcb_connection_t *c = x11::connection();
    if (!c || !window || !Running())
        return;
    if (!Supports("_NET_WM_STATE_MAXIMIZED_HORZ") || !Supports("_NET_WM_STATE_MAXIMIZED_VERT"))
        return;
    const uint32_t add = 1, fromApplication = 1;
    xcb::AskWindowManager(c, x11::screen()->root, window, x11::atom("_NET_WM_STATE"),
                          {add, x11::atom("_NET_WM_STATE_MAXIMIZED_HORZ"), x11::atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                           fromApplication});
    xcb_flush(c);
}

void Resize(xcb_window_t window, QSize client)
{
    xcb_connection_t *c = x11::connection();
    // X refuses a width or height of 0, and a negative one would turn into a huge unsigned number.
    if (!c || !window || client.isEmpty())
        return;
    const uint32_t values[] = {uint32_t(client.width()), uint32_t(client.height())};
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(c);
}

void Configure(xcb_window_t window, const QRect &client)
{
    xcb_connection_t *c = x11::connection();
    if (!c || !window || client.isEmpty())
        return;
    const uint32_t values[] = {uint32_t(int32_t(client.x())), uint32_t(int32_t(client.y())), uint32_t(client.width()),
                               uint32_t(client.height())};
    xcb_configure_window(c, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(c);
}

bool OffScreen(xcb_window_t window)
{
    // A mapped window gives false; without a connection or a window there is nothing to show,
    // which gives true.
    if (!x11::connection() || !window || mapped(window))
        return !window || !x11::connection();
    // The client can be unmapped while its frame is still up, so the frame is checked on its own.
    const xcb_window_t holder = Holder(window);
    if (holder && holder != window && mapped(holder))
        return false;
    // A window manager that runs has its say; a killed one left its WM_STATE behind.
    return wmState(window) != 1u || !Running();
}

namespace {
// The probe: a window of ours that is never shown, whose frame the window
// manager is asked to announce. Asked early, read when first needed, so the
// window manager's answer overlaps with building the first window. A window
// manager that is busy may answer much later; the probe then stays until it does.
struct FrameProbe {
    // "asked" stays set even when the window manager does not support the request; "waited" keeps
    // the blocking wait in UsualFrame() to a single one.
    bool asked = false, answered = false, waited = false;
    // Not 0 only while an answer is still due.
    xcb_window_t window = 0;
    QMargins extents;
};
FrameProbe probe;

// True once at most: it stores the extents, destroys the window and clears its id, so later calls
// return at once.
bool takeProbeAnswer()
{
    if (!probe.window)
        return false;
    const std::optional<QMargins> extents = extentsOf(probe.window); // answered, never managed
    if (!extents)
        return false;
    probe.extents = *extents;
    probe.answered = true;
    xcb_destroy_window(x11::connection(), probe.window);
    xcb_flush(x11::connection());
    probe.window = 0;
    return true;
}

std::vector<std::function<void(xcb_window_t, News)>> callbacks;
// The last change of place or size the server told of, by window: where our
// requests stood then.
std::unordered_map<xcb_window_t, uint32_t> configured;
uint64_t presses = 0;

// The user's doing: a press, or the pointer moved over a window of ours; the
// core events, or XInput 2's, which Qt takes the pointer's by. (A window
// that appears under a pointer at rest gets it entering, but no motion.)
bool press(const xcb_generic_event_t *event)
{
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_BUTTON_PRESS || type == XCB_MOTION_NOTIFY)
        return true;
    if (type != XCB_GE_GENERIC)
        return false;
    static const uint8_t xinput = [] {
        xcb_connection_t *c = x11::connection();
        const char name[] = "XInputExtension";
        Reply<xcb_query_extension_reply_t> r(
            xcb_query_extension_reply(c, xcb_query_extension(c, sizeof name - 1, name), nullptr));
        return r && r->present ? r->major_opcode : uint8_t(0);
    }();
    auto *ge = reinterpret_cast<const xcb_ge_generic_event_t *>(event);
    enum { KeyPress = 2, ButtonPress = 4, Motion = 6, TouchBegin = 18 }; // XI2's
    return xinput && ge->extension == xinput
           && (ge->event_type == KeyPress || ge->event_type == ButtonPress || ge->event_type == Motion
               || ge->event_type == TouchBegin);
}

void tell(xcb_window_t window, News news)
{
    // Qt is in the middle of its own event handling here: call back after it.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [window, news] {
        // A callback may call OnNews(), which can move the vector's storage; the copy keeps this
        // loop valid.
        const auto copy = callbacks;
        for (const auto &callback : copy)
            callback(window, news);
    }, Qt::QueuedConnection);
}

// Sees every event on Qt's connection, the probe's included.
class Watch : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        if (press(event))
            ++presses;
        switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
            if (notify->atom == x11::atom("_NET_CLIENT_LIST_STACKING")) {
                if (xcb_screen_t *s = x11::screen(); s && notify->window == s->root)
                    tell(0, News::Stacking);
                break;
            }
            const bool frame = notify->atom == x11::atom("_NET_FRAME_EXTENTS");
            if (!frame && notify->atom != x11::atom("WM_STATE"))
                break;
            if (notify->window == probe.window) {
                if (takeProbeAnswer())
                    tell(0, News::UsualFrame);
            } else {
                tell(notify->window, frame ? News::Frame : News::State);
            }
            break;
        }
        case XCB_MAP_NOTIFY:
            tell(reinterpret_cast<xcb_map_notify_event_t *>(event)->window, News::Mapped);
            break;
        case XCB_CONFIGURE_NOTIFY: {
            auto *n = reinterpret_cast<xcb_configure_notify_event_t *>(event);
            configured[n->window] = event->full_sequence;
            break;
        }
        case XCB_REPARENT_NOTIFY:
            tell(reinterpret_cast<xcb_reparent_notify_event_t *>(event)->window, News::Reparented);
            break;
        default:
            break;
        }
        return false;
    }
};

bool onQtConnection()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    return app && app->nativeInterface<QNativeInterface::QX11Application>();
}

void watch()
{
    // Stays null when there is no Qt application on X11 yet, so a later call tries again.
    static Watch *filter = nullptr;
    if (filter || !onQtConnection())
        return;
    filter = new Watch; // lives as long as the program
    QCoreApplication::instance()->installNativeEventFilter(filter);
}
} // namespace

namespace {
// Asks the window manager to announce the frame of a window of ours that is never shown.
void askFrame(xcb_window_t window)
{
    xcb::AskWindowManager(x11::connection(), x11::screen()->root, window, x11::atom("_NET_REQUEST_FRAME_EXTENTS"));
    xcb_flush(x11::connection());
}

// The caller owns the window: the probe's is destroyed with its answer, the one in Synced() is
// kept for reuse.
xcb_window_t unshownWindow(uint32_t events)
{
    xcb_connection_t *c = x11::connection();
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x11::screen()->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    return window;
}
} // namespace

bool Askable()
{
    return x11::connection() && Running();
}

namespace {
// Where the program waits for the window manager: a connection of its own,
// so that waiting takes none of Qt's events, with a window of ours that is
// never shown and that the window manager is asked to move.
struct WaitLine {
    xcb::Connection line;
    xcb_window_t question = 0;
    uint32_t x = 0;

    WaitLine()
    {
        if (!line.ok())
            return;
        question = xcb_generate_id(line.get());
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_create_window(line.get(), XCB_COPY_FROM_PARENT, question, line.screen()->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        xcb_flush(line.get());
    }
};

WaitLine &waitLine()
{
    static WaitLine w;
    return w;
}
} // namespace

bool Synced(int timeoutMs)
{
    if (!Askable())
        return false;
    WaitLine &w = waitLine();
    if (!w.question)
        return false;
    // Every request of ours reaches the server, and so the window manager,
    // before the question does.
    xcb::Sync(x11::connection());
    // A window manager does what a window it does not manage asks of it, in
    // the order of its events, whatever else it supports: once the question's
    // window has moved, it has dealt with everything that came before.
    w.x ^= 1;
    xcb_configure_window(w.line.get(), w.question, XCB_CONFIG_WINDOW_X, &w.x);
    const QDeadlineTimer deadline(timeoutMs);
    const bool answered = !!xcb::WaitEvent(w.line.get(), deadline, [&](const xcb_generic_event_t *e) {
        const auto *notify = reinterpret_cast<const xcb_configure_notify_event_t *>(e);
        return (e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY && notify->window == w.question
               && uint32_t(notify->x) == w.x;
    });
    return answered;
}

namespace {
// Takes news of these windows (and of what holds them) on the wait line, for as long as it lives.
class Listening {
public:
    Listening(xcb_connection_t *c, const std::vector<xcb_window_t> &windows) : m_c(c)
    {
        for (xcb_window_t w : windows) {
            if (!w)
                continue;
            m_windows.push_back(w);
            const xcb_window_t holder = Holder(w);
            if (holder && holder != w)
                m_windows.push_back(holder);
        }
        listen(XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
        xcb::Sync(m_c); // from here on nothing is missed
    }
    ~Listening() { listen(0); }

private:
    void listen(uint32_t events)
    {
        for (xcb_window_t w : m_windows)
            xcb_change_window_attributes(m_c, w, XCB_CW_EVENT_MASK, &events);
        xcb_flush(m_c);
    }
    xcb_connection_t *m_c;
    std::vector<xcb_window_t> m_windows;
};
} // namespace

bool Await(const std::vector<xcb_window_t> &windows, int timeoutMs, const std::function<bool()> &done)
{
    if (done())
        return true;
    WaitLine &w = waitLine();
    const QDeadlineTimer deadline(timeoutMs);
    if (!w.question || !x11::connection())
        return false;
    const Listening listening(w.line.get(), windows);
    if (done())
        return true;
    if (Synced(int(std::max<qint64>(0, deadline.remainingTime()))) && done())
        return true;
    // Whatever still changes comes as news. (An error about a window that has
    // gone is news too.)
    while (!done())
        if (!xcb::WaitEvent(w.line.get(), deadline, [](const xcb_generic_event_t *) { return true; }))
            return done();
    return true;
}

uint32_t Mark()
{
    xcb_connection_t *c = x11::connection();
    if (!c)
        return 0;
    const uint32_t mark = xcb_no_operation(c).sequence;
    xcb_flush(c);
    return mark;
}

bool ConfiguredSince(xcb_window_t window, uint32_t mark)
{
    const auto at = configured.find(window);
    return at != configured.end() && int32_t(at->second - mark) >= 0;
}

void Tell(xcb_window_t window, const QRect &client)
{
    xcb_connection_t *c = x11::connection();
    if (!c || !window)
        return;
    xcb_configure_notify_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CONFIGURE_NOTIFY;
    ev.event = window;
    ev.window = window;
    ev.above_sibling = XCB_WINDOW_NONE;
    ev.x = int16_t(client.x());
    ev.y = int16_t(client.y());
    ev.width = uint16_t(client.width());
    ev.height = uint16_t(client.height());
    // No mask: to the window's own client alone, not to the window manager too.
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ev));
    xcb_flush(c);
}

uint64_t InputCount()
{
    return presses;
}

void OnNews(const std::function<void(xcb_window_t, News)> &callback)
{
    // Does nothing before the application exists; the callback is kept all the same and served
    // once a later call installs the filter.
    watch();
    callbacks.push_back(callback);
}

void AskUsualFrame()
{
    xcb_connection_t *c = x11::connection();
    if (probe.asked || !c || !Running())
        return;
    probe.asked = true;
    if (!Supports("_NET_REQUEST_FRAME_EXTENTS"))
        return;
    watch();
    probe.window = unshownWindow(XCB_EVENT_MASK_PROPERTY_CHANGE); // for an answer after the wait
    askFrame(probe.window);
}

QMargins UsualFrame()
{
    AskUsualFrame();
    if (probe.answered || !probe.window)
        return probe.extents;
    // Waited for as it comes, a moment at most: kwin_x11 answers after it has
    // dealt with what came after the question, fluxbox announces that it
    // answers and never does. A late answer is still taken.
    if (!probe.waited) {
        probe.waited = true;
        Await({probe.window}, 500, [] { return !probe.window || takeProbeAnswer(); });
    }
    takeProbeAnswer();
    return probe.extents;
}

} // namespace wm
