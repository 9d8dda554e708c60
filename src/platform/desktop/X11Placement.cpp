#include "desktop/X11Placement.h"

#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <vector>

namespace desktop {
namespace {
std::vector<X11Placement *> placements;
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
                p->frameAnnounced();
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
    m_window.setGeometry(m_outer.marginsRemoved(m_margins));
}

void X11Placement::Showing()
{
    // Where the window manager announces frames, the place is final once it has.
    m_frame = wm::AnnouncesFrames() ? Frame::Waiting : Frame::Silent;
    // Setting the geometry makes a window normal; maximized it takes this as its normal bounds.
    const Qt::WindowStates state = m_window.windowState();
    m_window.setGeometry(m_outer.marginsRemoved(m_margins));
    if (m_window.windowState() != state)
        m_window.setWindowState(state);
}

void X11Placement::Hiding()
{
    if (m_window.isMaximized() || m_window.isFullScreen())
        // Shown again, a maximized window is restored to its normal bounds.
        m_outer = m_window.normalGeometry().marginsAdded(m_margins);
}

bool X11Placement::OffScreen() const
{
    return !m_window.isVisible() && wm::OffScreen(windowId());
}

bool X11Placement::mayLearn() const
{
    return m_window.isVisible() && !m_window.isMinimized() && m_frame != Frame::Waiting;
}

void X11Placement::learnBounds()
{
    if (!mayLearn())
        return;
    if (m_frame == Frame::Silent) // no announcements: Qt looks at the window's parents
        m_margins = m_window.windowHandle() ? m_window.windowHandle()->frameMargins() : QMargins();
    m_outer = m_window.geometry().marginsAdded(m_margins);
}

void X11Placement::movedByWindowSystem()
{
    if (m_frame == Frame::Waiting) // the frame may be there before its announcement reaches us
        frameAnnounced();
    else
        learnBounds();
}

void X11Placement::frameAnnounced()
{
    if (!started() || !m_window.isVisible() || m_frame == Frame::Silent)
        return;
    const std::optional<QMargins> real = wm::FrameOf(windowId());
    if (!real)
        return;
    const bool first = m_frame == Frame::Waiting;
    m_frame = Frame::Announced;
    m_everFramed = true;
    if (*real != m_margins) {
        setFrame(*real);
        if (first && normalState()) {
            // placed with a frame that it does not have
            fitOuterSize();
            place();
            return;
        }
    }
    learnBounds();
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
