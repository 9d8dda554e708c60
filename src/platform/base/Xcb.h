#pragma once
// Small helpers over plain xcb, for every client of ours that talks to the X
// server without Qt: the clipboard's reader and its helper process, the
// screen grab, and the tests, which play other programs.
#include <QDeadlineTimer>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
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
