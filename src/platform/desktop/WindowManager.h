#pragma once
// What the X11 window manager tells about our windows, read from the server:
// whether one runs, the frame it draws around a window (_NET_FRAME_EXTENTS),
// which window holds ours, whether it has let go of a hidden one, and news of
// all that as it comes.
#include <QByteArray>
#include <QMargins>
#include <QRect>
#include <functional>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace wm {

// A window manager runs: the window it names on the root as its check window
// (_NET_SUPPORTING_WM_CHECK) is alive. One that was killed leaves the root's
// property behind, naming a window that is gone.
bool Running();
// That check window, 0 while none runs: another one is another window manager.
xcb_window_t CheckWindow();
// A window manager has taken over the screen (it holds the manager
// selection WM_S0) but has not yet named its check window: one replaces
// another, and its announcements follow.
bool TakingOver();
// The name the window manager that runs gives itself (on its check window);
// empty while none runs.
QByteArray Name();
// The window manager that runs supports the hint (it names the atom in _NET_SUPPORTED).
bool Supports(const char *hint);
// A window manager runs that announces the frame of every window it manages:
// until it has done so for a window, that window's place is not final.
bool AnnouncesFrames();

// The frame the window manager announced for a window that it manages now; none
// while it has not taken the window on (hidden, not yet mapped), announced
// nothing, or when no window manager runs (a killed one leaves its last
// announcement behind).
std::optional<QMargins> FrameOf(xcb_window_t window);

// The window manager has taken the window on: its WM_STATE says normal, and
// the window is mapped.
bool TakenOn(xcb_window_t window);

// A window's client area on the root as the server has it now, whatever the
// window manager told the client about it; none when the server does not know it.
std::optional<QRect> ClientOnScreen(xcb_window_t window);

// Where a window of ours is on the screen now, frame included: its client
// area as the server has it, with the frame the window manager announced, or
// the frame window's bounds where it announces none. None while it is not
// mapped.
std::optional<QRect> OuterOnScreen(xcb_window_t window);

// Asks for a window's client area at this size, whatever Qt believes about
// the window's size now.
void Resize(xcb_window_t window, QSize client);
// Asks for the client area (root coordinates) through the server, past Qt.
void Configure(xcb_window_t window, const QRect &client);

// Asks the window manager to maximize a window that it has taken on, as the
// window's program may ask at any time (_NET_WM_STATE); a maximized window
// stays as it is. Nothing where the window manager maximizes nothing.
void Maximize(xcb_window_t window);

// The window that holds ours on the root: the frame a reparenting window
// manager put around it, or the window itself. 0 when the server does not know it.
xcb_window_t Holder(xcb_window_t window);

// Nothing of the window is on the screen: it is unmapped, so is whatever frame
// holds it, and a running window manager has withdrawn it (WM_STATE). A window
// manager that is busy does its part of hiding a window late.
bool OffScreen(xcb_window_t window);

// A window manager runs that Synced() can ask.
bool Askable();

// Waits, a moment at most, until the window manager has dealt with everything
// that happened so far: it answers a question of ours in turn. False when it
// did not answer in time, or none runs.
bool Synced(int timeoutMs);

// Waits, a moment at most, until done() holds: until the window manager has
// dealt with everything so far, and then for news of these windows of ours
// from the server. Nothing of Qt's is handled meanwhile. False when done()
// still does not hold.
bool Await(const std::vector<xcb_window_t> &windows, int timeoutMs, const std::function<bool()> &done);

// A mark in the order of our requests: what the server tells about a window
// afterwards (ConfiguredSince) was made after every request sent before it.
uint32_t Mark();
// The server has told of a change to the window's place or size (a
// ConfigureNotify, the window manager's own included) since the mark.
bool ConfiguredSince(xcb_window_t window, uint32_t mark);

// Tells a window of ours where it is, as a window manager does (a synthetic
// ConfigureNotify): Qt takes it as the window system's word.
void Tell(xcb_window_t window, const QRect &client);

// The frame the window manager puts around an ordinary top-level window,
// learnt with a window of our own that is never shown. The first call waits a
// moment for the answer; zero while none has come. A later answer is still
// taken, and announced as News::UsualFrame.
QMargins UsualFrame();
void AskUsualFrame(); // starts the probe; UsualFrame() waits for the answer

// How much of the user's doing has reached our windows so far: presses of
// a key, a button or a touch, and moves of the pointer over them.
uint64_t InputCount();

// What the server told about a window of ours.
enum class News {
    Frame,      // its frame extents were set or removed
    State,      // the window manager took it on or let it go (WM_STATE)
    Mapped,
    Reparented, // into a frame, or back onto the root
    UsualFrame, // the probe's answer came late (window 0)
    Stacking,   // the window manager's stacking order of its windows changed (window 0)
};
// Calls back, on the GUI thread and outside Qt's event handling, with each
// piece of news in the order the server sent it.
void OnNews(const std::function<void(xcb_window_t, News)> &callback);

} // namespace wm
