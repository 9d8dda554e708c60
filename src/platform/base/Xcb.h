#pragma once
// Small helpers over plain xcb, on any connection: Qt's, and those of every
// client of ours that talks to the X server without Qt (the clipboard's reader
// and its helper process, the screen grab, and the tests, which play other
// programs).
#include <QByteArray>
#include <QDeadlineTimer>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>
#include <xcb/xcb.h>

namespace xcb {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
// A reply, error or event that xcb allocated for us.
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

// The atom of that name, interned; XCB_ATOM_NONE when the server refuses.
xcb_atom_t Intern(xcb_connection_t *c, const char *name);

// Screen number n of a connection, or null.
xcb_screen_t *ScreenOf(xcb_connection_t *c, int number);

// A round trip: the server has handled every request sent before it.
void Sync(xcb_connection_t *c);

// The first len 32-bit units of a window's property of that type; null when
// the window is gone. (A property of another type comes without its value.)
Reply<xcb_get_property_reply_t> Property(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                                         uint32_t len);
// A property of 32-bit values (cardinals, windows, atoms), the first len of
// them; empty when the window or the property is not there.
std::vector<uint32_t> Values(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                             uint32_t len = 1024);
// A property of 8-bit values (a name, a string), the first 4 * len bytes;
// empty when the window or the property is not there.
QByteArray Text(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint32_t len);

// Asks the window manager for something about a window, as a pager or an
// application does: a client message of that type about the window, with up
// to five 32-bit values, sent to the root for whoever manages the screen.
void AskWindowManager(xcb_connection_t *c, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                      std::initializer_list<uint32_t> data = {});

// The next event of a connection that `wanted` accepts, others dropped; null
// on timeout or when the connection breaks.
Reply<xcb_generic_event_t> WaitEvent(xcb_connection_t *c, const QDeadlineTimer &deadline,
                                     const std::function<bool(const xcb_generic_event_t *)> &wanted);

// A connection of our own to the display in DISPLAY, with its screen and an
// unmapped window of our own that only receives property changes: what a
// selection's owner or requestor needs, and where nothing else in the
// process sees or takes its events. Closed, window and all, when it goes.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // False when the display cannot be reached.
    bool ok() const { return m_window != 0; }
    xcb_connection_t *get() const { return m_c; }
    xcb_screen_t *screen() const { return m_screen; }
    xcb_window_t window() const { return m_window; }
    xcb_atom_t atom(const char *name) const { return Intern(m_c, name); }

private:
    xcb_connection_t *m_c = nullptr;
    xcb_screen_t *m_screen = nullptr;
    xcb_window_t m_window = 0;
};

} // namespace xcb
