#include "desktop/X11Placement.h"
#include "desktop/Stacking.h"
#include "desktop/TitleBars.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <vector>

namespace desktop {
namespace {
std::vector<X11Placement *> placements;
// A window manager that announces no frames may put its frame where the
// client asks to be (i3), not around it: learnt from the first window it
// frames, and asked for accordingly.
std::optional<bool> framesWhereAsked;
// The frame a window manager announced first for a window of ours that was
// then given another one as it was shown: a frame on the way.
struct FrameOnTheWay {
    xcb_window_t windowManager;
    QMargins frame;
};
std::optional<FrameOnTheWay> frameOnTheWay;
} // namespace

// Qt's own idea of a window's frame goes stale whenever the window manager
// lets go of the window (hidden) or has not framed it yet (just shown), and
// its position then drifts by the frame. So the client is placed from the
// outer bounds and the frame's size, and bounds are taken back from Qt only
// when the window system moved or resized a window whose frame is known. A
// window manager that is busy may announce the frame only after the window
// was placed with a guess: it then goes back to its bounds.
X11Placement::X11Placement(QWidget &window) : WindowPlacement(window)
{
    watch();
    placements.push_back(this);
}

X11Placement::~X11Placement()
{
    placements.erase(std::remove(placements.begin(), placements.end(), this), placements.end());
}

bool X11Placement::Await(int timeoutMs, const std::function<bool()> &done)
{
    std::vector<xcb_window_t> windows;
    for (const X11Placement *p : placements)
        windows.push_back(p->windowId());
    return wm::Await(windows, timeoutMs, done);
}

void X11Placement::watch()
{
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    wm::OnNews([](xcb_window_t window, wm::News news) {
        for (X11Placement *p : std::vector<X11Placement *>(placements)) {
            if (news == wm::News::UsualFrame)
                p->usualFrameLearnt();
            else if (window && p->windowId() == window)
                p->news(news);
        }
    });
}

xcb_window_t X11Placement::windowId() const
{
    return xcb_window_t(m_window.internalWinId());
}

QMargins X11Placement::usualFrame() const
{
    return wm::UsualFrame();
}

void X11Placement::place()
{
    ask(clientArea());
}

// The client area to ask for, so that the window comes to lie at its outer bounds.
QRect X11Placement::clientArea() const
{
    const QRect client = m_outer.marginsRemoved(m_margins);
    if (m_frame == Frame::Silent && framesWhereAsked.value_or(false))
        return QRect(m_outer.topLeft(), client.size());
    return client;
}

// The window system answers later, and what it tells of the window before
// it has taken the request is older than what was asked for.
void X11Placement::ask(const QRect &client)
{
    m_window.setGeometry(client);
    m_asked = client;
    m_askedOuter = m_outer;
    m_askedAfter = wm::Mark();
}

// Asked again while shown, and through the server where Qt would not pass it
// on: Qt passes on only what differs from what it believes of the window and
// of the widget, and that may be what the server told before a request of
// ours still under way or the window manager's own change (mutter 48's as its
// frames client draws a frame), so that it would pass on nothing, or a move
// without the size. (A place through the server would go by the window's
// gravity, which Qt's requests allow for: only where Qt passes on nothing.)
void X11Placement::askAgain()
{
    const QRect client = clientArea();
    const QWindow *handle = m_window.windowHandle();
    const bool dropped = handle && handle->geometry() == client;
    ask(client);
    if (dropped)
        wm::Configure(windowId(), client);
    else
        wm::Resize(windowId(), client.size());
}

// Answered once the window system has told of the window since, or once
// the server has it as it was asked to be (a request that changes nothing
// may go unanswered).
bool X11Placement::answered()
{
    if (!m_asked.isValid())
        return true;
    const std::optional<QRect> now = wm::ClientOnScreen(windowId());
    if (wm::ConfiguredSince(windowId(), m_askedAfter) || !now || *now == m_asked)
        m_asked = QRect();
    return !m_asked.isValid();
}

void X11Placement::Showing()
{
    // A window mapped again before the window manager has dealt with its
    // hiding may be lost to it: that is waited for, a moment at most.
    if (m_shownBefore)
        wm::Synced(1000);
    m_shownBefore = true;
    m_taker = {};
    m_retaken = false;
    if (!wm::Running()) {
        m_frame = Frame::None;
        if (!m_margins.isNull()) {
            setFrame(QMargins());
            fitOuterSize();
        }
    } else {
        // Where the window manager announces frames, the place is final once it has.
        m_frame = wm::AnnouncesFrames() ? Frame::Waiting : Frame::Silent;
    }
    // Setting the geometry makes a window normal; maximized it takes this as its normal bounds.
    const Qt::WindowStates state = m_window.windowState();
    ask(clientArea());
    m_shownAt = m_asked;
    if (m_window.windowState() != state)
        m_window.setWindowState(state);
    if (m_frame == Frame::None && !normalState())
        coverScreen();
}

// Whatever the window manager made of the bounds asked for (a minimum size
// of its own, a place it chose, a drag the program has not yet heard of),
// the window leaves the screen from where the screen showed it: that is what
// its frame enclosed for the user.
void X11Placement::Hiding()
{
    wm::Forget(windowId());
    if (started() && m_window.isVisible() && normalState()) {
        // A place asked for and not yet taken: the window manager is still
        // dealing with it, and would go on once the window is hidden.
        if (!placedElsewhere() && !answered()) {
            const QPoint asked = m_askedOuter.topLeft();
            wm::Await({windowId()}, 1000, [&] {
                const std::optional<QRect> now = onScreen();
                return !now || now->topLeft() == asked;
            });
        }
        std::optional<QRect> shown = onScreen();
        // Not where it was last put: a busy window manager may not yet have
        // dealt with that, and would do so once the window is hidden.
        if (shown && *shown != m_outer && wm::Synced(1000))
            shown = onScreen();
        if (shown)
            m_outer = *shown;
    }
    // A maximized window kept its normal bounds.
    if (m_normal.isValid())
        m_outer = m_normal;
    m_normal = QRect();
}

// Qt's own raise goes to a window that may not be mapped yet, and the window
// manager decides where a new window goes when it maps it.
void X11Placement::BroughtToFront()
{
    wm::ToFront(windowId());
}

void X11Placement::activated()
{
    wm::Activated(windowId());
}

// Qt sets the Motif hints' decorations but leaves their functions open when
// no button is wanted, and window managers that go by the functions then offer
// (and draw) every button. The window is created for this: Qt writes its hints
// when it creates the window, before the window manager first sees it.
void X11Placement::ToolWindow()
{
    m_window.winId();
    wm::ToolWindow(windowId());
    wm::TypeForTitle(windowId());
}

int X11Placement::TitleWidth() const
{
    return wm::TitleWidth();
}

void X11Placement::Float()
{
    if (!wm::Tiles())
        return;
    m_window.winId(); // typed before the window manager first sees it
    wm::Float(windowId());
}

std::optional<QRect> X11Placement::onScreen() const
{
    return wm::OuterOnScreen(windowId());
}

bool X11Placement::OffScreen() const
{
    return !m_window.isVisible() && wm::OffScreen(windowId());
}

// With no window manager a maximized window covers the screen by itself; its
// normal bounds are kept for when it is shown again.
void X11Placement::coverScreen()
{
    if (!m_normal.isValid())
        m_normal = m_outer;
    QScreen *screen = QGuiApplication::screenAt(m_normal.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    m_outer = screen->geometry();
    const Qt::WindowStates state = m_window.windowState();
    m_window.setGeometry(m_outer);
    if (m_window.windowState() != state)
        m_window.setWindowState(state);
}

// Normal as the window manager has the window: Qt may still believe it
// minimized where the window manager has shown it (mutter 48 keeps a window
// iconic until the client that draws its frames has framed it). A frame
// announced is one around a window in its normal state.
bool X11Placement::shownNormal() const
{
    if (m_window.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return false;
    return !m_window.isMinimized() || wm::FrameOf(windowId());
}

bool X11Placement::mayLearn() const
{
    return m_window.isVisible() && !m_window.isMinimized() && m_frame != Frame::Waiting;
}

void X11Placement::learnBounds()
{
    if (!mayLearn())
        return;
    // Where the window was before it took the place last asked for.
    if (!placedElsewhere() && !answered())
        return;
    if (m_frame == Frame::Silent) { // no announcements: Qt looks at the window's parents
        m_margins = m_window.windowHandle() ? m_window.windowHandle()->frameMargins() : QMargins();
        const std::optional<QRect> framed = wm::OuterOnScreen(windowId());
        if (!framesWhereAsked && !m_margins.isNull() && framed && m_shownAt.isValid())
            framesWhereAsked = framed->topLeft() == m_shownAt.topLeft();
    }
    takeWindowSystemSize();
    if (!normalState() && !m_normal.isValid())
        return; // maximized by the window manager: the outer bounds stay the normal ones
    // The server's: what Qt tells of a move may be older than the move asked for.
    const std::optional<QRect> client = placedElsewhere() ? m_window.geometry() : wm::ClientOnScreen(windowId());
    if (client)
        m_outer = client->marginsAdded(m_margins);
}

// Where the window system's size is not one the program would ask for, the
// widget takes it, so that every pixel of the window is painted:
// - a window manager's own limits (KWin makes every decorated window at least
//   as tall as its title bar), beyond the design's;
// - maximized again at the size it had the last time, the window system
//   reports no change, and the widget would keep the normal size it was
//   given while hidden.
void X11Placement::takeWindowSystemSize()
{
    if (!m_window.isVisible() || placedElsewhere())
        return;
    // The server's: a window manager that keeps a window at its own size need
    // not tell the client that it did not get the size it asked for.
    const std::optional<QRect> client = wm::ClientOnScreen(windowId());
    if (!client)
        return;
    const QSize real = client->size();
    if (real.isEmpty() || real == m_window.size())
        return;
    const QSize least = m_window.minimumSize(), most = m_window.maximumSize();
    if (shownNormal()) {
        // Within the limits it may be a size the program has just asked for;
        // beyond them, one asked for under another frame that the window
        // manager has not yet dealt with: it is its own once it has.
        if (real.expandedTo(least).boundedTo(most) == real || (wm::Askable() && !wm::Synced(200)))
            return;
        const std::optional<QRect> now = wm::ClientOnScreen(windowId());
        if (!now || now->size() != real)
            return;
    }
    m_window.setMinimumSize(least.boundedTo(real));
    m_window.setMaximumSize(most.expandedTo(real));
    if (!shownNormal()) {
        // Told, as the window manager tells it, and nothing asked of the
        // window manager: asked for a size, it would take the window out of
        // its state, and a request to put it back could undo a restore on
        // the way. Qt may hold that size for the window already and not
        // pass it on, as it merges a window's queued changes into the last
        // (openbox's restore of the normal size when the window was hidden,
        // into the maximize when it is shown again): the window's own resize
        // hands it to the widget.
        QWindow *handle = m_window.windowHandle();
        if (handle && handle->size() == real) {
            QResizeEvent resize(real, m_window.size());
            QCoreApplication::sendEvent(handle, &resize);
        } else {
            wm::Tell(windowId(), *client);
        }
        return;
    }
    // Where the window belongs: Qt's own idea of the place may be stale, and
    // so may the server's while the window manager is still taking the window
    // on (KWin on Wayland first keeps it where it was put with a guessed frame,
    // then takes the place asked for with the real one): asking for that old
    // place again would keep the window there for good.
    ask(QRect(m_outer.marginsRemoved(m_margins).topLeft(), real));
}

void X11Placement::movedByWindowSystem()
{
    update(true);
}

void X11Placement::news(wm::News)
{
    update(false);
}

X11Placement::Taker X11Placement::taker() const
{
    return {wm::CheckWindow(), wm::Holder(windowId())};
}

// Where the window is framed by another window manager than before, or by
// another frame, it has been taken on anew: a window manager came, went or was
// replaced. The window then keeps its outer bounds.
void X11Placement::update(bool moved)
{
    if (!started() || !m_window.isVisible())
        return;
    takeWindowSystemSize();
    const Taker now = taker();
    if (!now.windowManager && wm::TakingOver())
        return; // the window stays as the one before left it until the new one takes it on
    if (!now.windowManager) {
        if (m_frame != Frame::None) { // it has gone
            m_frame = Frame::None;
            m_taker = now;
            taken(QMargins());
        } else if (moved) {
            learnBounds();
        }
        return;
    }
    if (m_frame == Frame::None) { // one has come
        m_frame = wm::AnnouncesFrames() ? Frame::Waiting : Frame::Silent;
        m_retaken = true;
    }
    if (m_frame == Frame::Silent) {
        if (moved)
            learnBounds();
        return;
    }
    const std::optional<QMargins> real = wm::FrameOf(windowId());
    if (!real)
        return; // not taken on yet
    const bool first = m_frame == Frame::Waiting;
    if (first)
        m_firstFrameOnly = true;
    // Mapped maximized, a window may still come up at its normal size: mutter
    // 48 drops the state asked for at map when the window is framed later,
    // as its frames come from a client of their own. Asked again now that the
    // window is framed, it maximizes the window.
    if (first && m_window.isMaximized())
        wm::Maximize(windowId());
    const bool retaken = m_retaken || (!first && now != m_taker);
    m_frame = Frame::Announced;
    m_everFramed = true;
    m_taker = now;
    m_retaken = false;
    if (retaken) {
        // A window manager that takes windows on announces a frame on the
        // way (openbox first an empty one), and carries out a request made
        // under that one after a later one: the window is placed once it has
        // settled.
        std::optional<QMargins> settled = real;
        if (wm::Synced(1000))
            settled = wm::FrameOf(windowId());
        if (settled) {
            m_taker = taker();
            taken(*settled);
        }
        return;
    }
    if (*real != m_margins) {
        if (!first && m_framedNormal && m_firstFrameOnly && shownNormal())
            frameOnTheWay = FrameOnTheWay{now.windowManager, m_margins};
        m_firstFrameOnly = first;
        // A frame that changes around a normal window (the window manager
        // leaves it, say) leaves the outer bounds as they are; one that
        // changes as the window is restored from maximized does not.
        const bool wasNormal = m_framedNormal;
        setFrame(*real);
        m_framedNormal = shownNormal();
        if (m_framedNormal && (first || wasNormal)) {
            // Room an earlier frame forced is given back: mutter 48 announces
            // a normal window's frame first, then the smaller one of the
            // window's type, and the window would keep the larger size.
            if (m_room && m_room->fitted == m_outer)
                m_outer = m_room->wanted;
            const QRect wanted = m_outer;
            fitOuterSize();
            m_room = m_outer != wanted ? std::optional<Room>(Room{wanted, m_outer}) : std::nullopt;
            if (first)
                place();
            else
                askAgain();
            return;
        }
    } else if (first) {
        m_framedNormal = shownNormal();
        // Framed with a frame on the way first, it may have been put where
        // that frame would lie around the client asked for, and the frame it
        // keeps kept that one's top-left (mutter 48, whose frames come from a
        // client of their own, announces a normal window's frame first): it
        // lies off by the difference, though only the later frame was ever
        // told. That is the window manager's doing, not the user's, and the
        // place is asked for again.
        const std::optional<QRect> placed = wm::OuterOnScreen(windowId());
        if (m_framedNormal && placed && frameOnTheWay && frameOnTheWay->windowManager == now.windowManager
            && frameOnTheWay->frame != *real) {
            const QMargins guess = frameOnTheWay->frame;
            const QPoint off(guess.left() - real->left(), guess.top() - real->top());
            if (placed->topLeft() == m_outer.topLeft() - off) {
                askAgain();
                return;
            }
        }
        // Shown again, a window may come up as large as the window manager
        // chose (fluxbox makes a marker 19 px taller), and Qt, which believes
        // it has the size asked for, passes the same size on to no one: it
        // is asked once more, through the server. Where it is may already be
        // the user's doing.
        const std::optional<QRect> shown = wm::OuterOnScreen(windowId());
        if (m_framedNormal && shown && shown->size() != m_outer.size()) {
            wm::Resize(windowId(), m_outer.marginsRemoved(m_margins).size());
            m_asked = m_outer.marginsRemoved(m_margins);
            m_askedOuter = m_outer;
            m_askedAfter = wm::Mark();
            return;
        }
    }
    learnBounds();
}

void X11Placement::taken(const QMargins &frame)
{
    if (m_frame == Frame::None && (m_window.isMaximized() || m_window.isFullScreen()) && !m_normal.isValid())
        m_normal = m_window.normalGeometry().marginsAdded(m_margins);
    setFrame(frame);
    m_framedNormal = shownNormal();
    if (m_framedNormal) {
        fitOuterSize();
        place();
    } else if (m_frame == Frame::None) {
        coverScreen();
    }
}

void X11Placement::usualFrameLearnt()
{
    // A window that has never been framed took its margins from the probe.
    if (!started() || m_window.isVisible() || m_everFramed)
        return;
    setFrame(wm::UsualFrame());
    fitOuterSize();
}

} // namespace desktop
