/*
 * Asks the window manager, mostly by the conventions of the EWMH, to move, restore or close
 * windows, and finds out when it and the client have caught up. The requests are only sent, so a
 * caller has to follow them with one of the waits. These rest on order: a question put after an
 * event is answered after that event has been dealt with. One kind of question goes to the window
 * manager, another, the ping, to the program that owns the window, and the stricter waits combine
 * both. For sway the bounds come from its own tree instead.
 */
#include "XWindowManager.h"
#include "Processes.h"
#include "XServer.h"
#include "base/Xcb.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace kt {

namespace {
using xcb::Reply;

// A message about a window to the window manager, as the EWMH asks for it.
void toWindowManager(xcb_window_t window, const char *type, std::initializer_list<uint32_t> data)
{
    // A message of format 32 has room for five values, so data must not hold more; those not given
    // stay 0.
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = xAtom(type);
    std::copy(data.begin(), data.end(), ev.data.data32);
    // Sent to the root with these masks, the message reaches the window manager, which listens
    // there for redirected requests; the window that it is about stands in the event.
    xcb_send_event(xConnection(), 0, xRootWindow(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&ev));
    xcb_flush(xConnection());
}

// Once the window manager has carried out a move of an unmapped window of
// ours, on a connection of its own, it has dealt with everything before it.
bool windowManagerThrough(int timeoutMs)
{
    // Kept apart from the shared connection, so that waiting here takes no events from it.
    static xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    static const xcb_window_t question = [] {
        const xcb_window_t w = xcb_generate_id(c);
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 1,
                          1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        return w;
    }();
    static uint32_t x = 0;
    // The place alternates between 1 and 0, because a move to where the window already is would
    // bring no event and the wait would run out.
    x ^= 1;
    // While a window manager runs, the server hands it this request instead of carrying it out, so
    // the event below shows that its turn has come. Without one the server moves the window
    // itself.
    xcb_configure_window(c, question, XCB_CONFIG_WINDOW_X, &x);
    return !!xcb::WaitEvent(c, QDeadlineTimer(timeoutMs), [](const xcb_generic_event_t *e) {
        auto *n = reinterpret_cast<const xcb_configure_notify_event_t *>(e);
        // The top bit marks an event sent by a client. It is masked off, so that a notice the
        // window manager writes itself counts like one from the server.
        return (e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY && n->window == question && uint32_t(n->x) == x;
    });
}
} // namespace

QString windowManagerName()
{
    const xcb_window_t check = xCardinals(xRootWindow(), "_NET_SUPPORTING_WM_CHECK", "WINDOW").value(0);
    if (!check)
        return {};
    xcb_connection_t *c = xConnection();
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, check, xAtom("_NET_WM_NAME"), xAtom("UTF8_STRING"), 0, 256), nullptr));
    if (!r)
        return {};
    // The property's bytes have no terminating zero, so the length goes along. The read above asks
    // for 256 units of four bytes, 1024 bytes at most.
    return QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(r.get())),
                             xcb_get_property_value_length(r.get()));
}

bool compositing()
{
    const int screen = 0;
    // A compositing manager announces itself by owning the selection with this name, whose last
    // part is the screen's number.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    xcb_connection_t *c = xConnection();
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, xAtom(name.constData())), nullptr));
    return r && r->owner != XCB_NONE;
}

void xMove(xcb_window_t client, int x, int y)
{
    // A negative place survives the cast: -10 travels as 0xfffffff6 and the server reads -10
    // again.
    const uint32_t values[] = {uint32_t(x), uint32_t(y)};
    xcb_configure_window(xConnection(), client, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(xConnection());
}

void xRestore(xcb_window_t client)
{
    // remove both; 2: from a pager or task bar, as the user asks for it
    toWindowManager(client, "_NET_WM_STATE",
                    {0, xAtom("_NET_WM_STATE_MAXIMIZED_VERT"), xAtom("_NET_WM_STATE_MAXIMIZED_HORZ"), 2});
}

bool windowManagerSynced(int timeoutMs)
{
    // A window of our own, never mapped, whose frame the window manager is asked
    // for: it answers in the order of its events, so once the answer is there
    // it has dealt with everything that happened before the question.
    static const xcb_window_t probe = [] {
        const xcb_window_t w = xcb_generate_id(xConnection());
        xcb_create_window(xConnection(), XCB_COPY_FROM_PARENT, w, xRootWindow(), 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        return w;
    }();
    // The answer to an earlier call has to go first, or the wait below would end on it at once.
    // The message that follows flushes both requests in this order.
    xcb_delete_property(xConnection(), probe, xAtom("_NET_FRAME_EXTENTS"));
    toWindowManager(probe, "_NET_REQUEST_FRAME_EXTENTS", {});
    // A window manager that does not know the question leaves the property unset, and the result
    // is false after the full time.
    return QTest::qWaitFor([] { return xCardinals(probe, "_NET_FRAME_EXTENTS").size() == 4; }, timeoutMs);
}

bool xSettled(xcb_window_t window)
{
    // The window manager comes first: what it sends the client on its part is then on its way
    // before the ping, and the client answers after it.
    return windowManagerSynced() && xPing(window);
}

bool xAtRest(xcb_window_t window)
{
    QRect before = xOuter(window);
    // Each round lets the client and the window manager have their turn once, and bounds that
    // outlast a round count as rest. Widths of 400, 500 and 500 end it in the second round; a
    // window that still changes after ten gives false.
    for (int round = 0; round < 10; ++round) {
        if (!xPing(window) || !windowManagerThrough(WaitTimeoutMs))
            return false;
        const QRect now = xOuter(window);
        if (now == before)
            return true;
        before = now;
    }
    return false;
}

qint64 windowManagerPid()
{
    // Openbox sets this property on the root; under another window manager the result is 0.
    return xCardinals(xRootWindow(), "_OPENBOX_PID").value(0);
}

bool windowManagerRunning()
{
    const QList<uint32_t> check = xCardinals(xRootWindow(), "_NET_SUPPORTING_WM_CHECK", "WINDOW");
    // The property on the root can outlast a window manager that was killed, but its check window
    // cannot. So that window has to exist still and name itself.
    return !check.isEmpty() && xCardinals(check.first(), "_NET_SUPPORTING_WM_CHECK", "WINDOW") == check;
}

QRect swayOuter(const QString &title)
{
    const QJsonDocument tree = QJsonDocument::fromJson(run(QStringLiteral("swaymsg"), {"-t", "get_tree", "-r"}).toUtf8());
    std::function<QRect(const QJsonObject &)> find = [&](const QJsonObject &node) -> QRect {
        // Other nodes may bear the same name, so one has to carry a "window" entry as well. With a
        // rect from 130 down and a title bar of 30, the result starts at 100 and keeps its lower
        // edge.
        if (node.value(QLatin1String("name")).toString() == title && node.contains(QLatin1String("window"))) {
            const auto rect = [&](const char *key) {
                const QJsonObject r = node.value(QLatin1String(key)).toObject();
                return QRect(r.value(QLatin1String("x")).toInt(), r.value(QLatin1String("y")).toInt(),
                             r.value(QLatin1String("width")).toInt(), r.value(QLatin1String("height")).toInt());
            };
            // The container's rect leaves out its title bar.
            return rect("rect").adjusted(0, -rect("deco_rect").height(), 0, 0);
        }
        // The search goes down into each child before the next one, tiled before floating, and the
        // first match ends it. A null rectangle means that no node matched.
        for (const char *children : {"nodes", "floating_nodes"})
            for (const QJsonValue &child : node.value(QLatin1String(children)).toArray())
                if (const QRect found = find(child.toObject()); !found.isNull())
                    return found;
        return {};
    };
    return find(tree.object());
}

void xRequestClose(xcb_window_t client)
{
    // 2: from a pager or task bar, as the user asks for it
    toWindowManager(client, "_NET_CLOSE_WINDOW", {XCB_CURRENT_TIME, 2});
}

bool xPing(xcb_window_t client, int timeoutMs)
{
    // A connection of its own that listens on the root window, where the answer comes back.
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    // A failed connection still comes back as an object, which has to be disconnected like a good
    // one.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_window_t r = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Qt sends the answer for StructureNotify, others for SubstructureNotify: listen for both.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, r, XCB_CW_EVENT_MASK, &mask);
    static uint32_t serial = 0x4b460000;
    // Each ping has a number of its own, so a late answer to an earlier one is not taken for this
    // one's.
    const uint32_t token = ++serial; // stands in for the timestamp; comes back unchanged
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = client;
    ev.type = xAtom("WM_PROTOCOLS");
    ev.data.data32[0] = xAtom("_NET_WM_PING");
    ev.data.data32[1] = token;
    ev.data.data32[2] = client;
    // Without an event mask the message goes to the client that created the window. A program that
    // does not take part in _NET_WM_PING never answers, and the wait runs its full time.
    xcb_send_event(c, 0, client, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ev));
    xcb_flush(c);
    bool answered = false;
    (void)QTest::qWaitFor([&] {
        // Takes whatever has arrived, as the root reports much else besides the answer. Each event
        // belongs to us and is freed, whether it matches or not.
        while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto *m = reinterpret_cast<xcb_client_message_event_t *>(e);
                answered = answered || (m->data.data32[1] == token && m->data.data32[2] == client);
            }
            std::free(e);
        }
        // A broken connection ends the wait early; answered is then still false.
        return answered || xcb_connection_has_error(c);
    }, timeoutMs);
    xcb_disconnect(c);
    return answered;
}

bool xMaximizedAtRest(xcb_window_t window)
{
    const QList<uint32_t> supported = xCardinals(xRootWindow(), "_NET_SUPPORTED", "ATOM");
    const xcb_atom_t vert = xAtom("_NET_WM_STATE_MAXIMIZED_VERT"), horz = xAtom("_NET_WM_STATE_MAXIMIZED_HORZ");
    // The state is awaited only where the window manager lists it as supported; elsewhere it might
    // never come, and the ping alone decides.
    if (supported.contains(vert) && !QTest::qWaitFor([&] {
            const QList<uint32_t> state = xCardinals(window, "_NET_WM_STATE", "ATOM");
            return state.contains(vert) && state.contains(horz);
        }, WaitTimeoutMs))
        return false;
    // The state can be set before the client has dealt with its new size, so the client's own
    // answer is awaited last.
    return xPing(window);
}

} // namespace kt
