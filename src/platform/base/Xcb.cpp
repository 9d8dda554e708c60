/*
 * Wraps plain xcb requests so that replies free themselves and failures come back as null or empty
 * values. Most helpers send a request and wait for its reply at once, which costs a round trip per
 * call; AskWindowManager() merely queues its message, and a later flush or waiting request sends
 * it. Values() and Text() both read through Property() and differ in the item size they accept.
 * Connection bundles a private connection, its screen and a small window for event traffic, which
 * WaitEvent() can then read.
 */
#include "base/Xcb.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <poll.h>

namespace xcb {

xcb_atom_t Intern(xcb_connection_t *c, const char *name)
{
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_screen_t *ScreenOf(xcb_connection_t *c, int number)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Stops early when the screens run out; it.rem is then 0 and the result null.
    for (int i = 0; i < number && it.rem; ++i)
        xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
}

void Sync(xcb_connection_t *c)
{
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

Reply<xcb_get_property_reply_t> Property(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                                         uint32_t len)
{
    return Reply<xcb_get_property_reply_t>(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, len), nullptr));
}

std::vector<uint32_t> Values(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint32_t len)
{
    const Reply<xcb_get_property_reply_t> r = Property(c, w, property, type, len);
    // A missing property comes with format 0 and is turned away here. One of another type may pass
    // with its real format, but has length 0 and gives an empty vector.
    if (!r || r->format != 32)
        return {};
    const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(r.get()));
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r.get()) / 4);
}

QByteArray Text(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint32_t len)
{
    const Reply<xcb_get_property_reply_t> r = Property(c, w, property, type, len);
    if (!r || r->format != 8)
        return {};
    return QByteArray(static_cast<const char *>(xcb_get_property_value(r.get())),
                      xcb_get_property_value_length(r.get()));
}

void AskWindowManager(xcb_connection_t *c, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                      std::initializer_list<uint32_t> data)
{
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = type;
    // Five values fill the event's 20 data bytes; further ones are cut off, and places not given
    // stay 0 from the memset.
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 5), ev.data.data32);
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&ev));
}

Reply<xcb_generic_event_t> WaitEvent(xcb_connection_t *c, const QDeadlineTimer &deadline,
                                     const std::function<bool(const xcb_generic_event_t *)> &wanted)
{
    for (;;) {
        xcb_flush(c);
        // Empty xcb's own queue before sleeping: events already read from the socket would not
        // wake poll(). Each one refused by wanted is freed as its Reply goes out of scope.
        while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
            Reply<xcb_generic_event_t> event(e);
            if (wanted(e))
                return event;
        }
        const qint64 left = deadline.remainingTime();
        if (xcb_connection_has_error(c) || left <= 0)
            return nullptr;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, int(std::min<qint64>(left, INT_MAX)));
    }
}

Connection::Connection()
{
    int screenNumber = 0;
    m_c = xcb_connect(nullptr, &screenNumber);
    // Both early returns leave m_window at 0, which ok() reports as failure. m_c is kept even
    // then, as the destructor must release it.
    if (xcb_connection_has_error(m_c))
        return;
    m_screen = ScreenOf(m_c, screenNumber);
    if (!m_screen)
        return;
    const xcb_window_t w = xcb_generate_id(m_c);
    // Override-redirect: no window manager takes an interest in it.
    const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    // The server reads the values in the order of their mask bits, lowest first:
    // override-redirect, then the event mask.
    xcb_create_window(m_c, 0, w, m_screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    m_window = w;
}

Connection::~Connection()
{
    xcb_disconnect(m_c); // takes the window along
}

} // namespace xcb
