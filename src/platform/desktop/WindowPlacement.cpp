/*
 * Keeps a top-level window's outer bounds and turns them into client sizes and limits by taking
 * off the frame's margins. Setters change the bounds at once and hand them to the subclass's
 * place() only when the window is started and visible. In the other direction, an event filter
 * passes moves, resizes and activation to the subclass, which may correct the bounds or the frame.
 * Start() has to come before any of this takes effect.
 */
#include "desktop/WindowPlacement.h"
#include "desktop/Sway.h"
#include "desktop/SwayPlacement.h"
#include "desktop/WindowManager.h"
#include "desktop/X11Placement.h"

#include <QEvent>
#include <QWidget>

namespace desktop {

std::unique_ptr<WindowPlacement> WindowPlacement::For(QWidget &window)
{
    if (sway::Running())
        return std::make_unique<SwayPlacement>(window);
    return std::make_unique<X11Placement>(window);
}

void WindowPlacement::AskEarly()
{
    wm::AskUsualFrame();
}

bool WindowPlacement::Await(int timeoutMs, const std::function<bool()> &done)
{
    return X11Placement::Await(timeoutMs, done);
}

WindowPlacement::WindowPlacement(QWidget &window) : m_window(window)
{
}

WindowPlacement::~WindowPlacement() = default;

// The order matters: the limits on the widget are worked out from the margins, and fitting reads
// them back from the widget. usualFrame() is virtual, so it is asked here and not in the
// constructor, where the subclass does not exist yet.
void WindowPlacement::Start(const Limits &limits)
{
    m_limits = limits;
    m_margins = usualFrame();
    applyLimits();
    m_started = true;
    fitOuterSize();
    m_window.installEventFilter(this);
}

void WindowPlacement::SetLeft(int left)
{
    m_outer.moveLeft(left);
    placeIfShown();
}

void WindowPlacement::SetTop(int top)
{
    m_outer.moveTop(top);
    placeIfShown();
}

void WindowPlacement::SetWidth(int width)
{
    m_outer.setWidth(m_started ? fittedWidth(width) : width);
    placeIfShown();
}

void WindowPlacement::SetHeight(int height)
{
    m_outer.setHeight(m_started ? fittedHeight(height) : height);
    placeIfShown();
}

void WindowPlacement::placeIfShown()
{
    if (m_started && m_window.isVisible())
        place(); // hidden: handed over when shown
}

bool WindowPlacement::normalState() const
{
    return !(m_window.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized));
}

// The outer bounds stay as they were; a caller that wants them within the new limits calls
// fitOuterSize() afterwards.
void WindowPlacement::setFrame(const QMargins &frame)
{
    m_margins = frame;
    applyLimits();
}

void WindowPlacement::fitOuterSize()
{
    const QSize fitted(fittedWidth(m_outer.width()), fittedHeight(m_outer.height()));
    // Room made for the controls grows upwards: the bottom edge stays where
    // the windows below it expect it.
    if (!m_limits.minClient.isEmpty() && fitted.height() > m_outer.height())
        m_outer.moveTop(m_outer.top() - (fitted.height() - m_outer.height()));
    // Set last, since the shift above needs the old height: top 100 and height 50 fitted to 70
    // gives top 80, bottom edge unchanged.
    m_outer.setSize(fitted);
}

// With 4 px borders and a least outer width of 200, the widget's minimum is 192: asked for 150,
// the client's 142 becomes 192, and 200 is returned.
int WindowPlacement::fittedWidth(int width) const
{
    const int frame = m_margins.left() + m_margins.right();
    // X forbids an empty window
    return qBound(qMax(1, m_window.minimumWidth()), width - frame, m_window.maximumWidth()) + frame;
}

int WindowPlacement::fittedHeight(int height) const
{
    const int frame = m_margins.top() + m_margins.bottom();
    return qBound(qMax(1, m_window.minimumHeight()), height - frame, m_window.maximumHeight()) + frame;
}

// The limits bind the outer size; Qt and the window manager know the client's.
void WindowPlacement::applyLimits()
{
    const int frameW = m_margins.left() + m_margins.right();
    const int frameH = m_margins.top() + m_margins.bottom();
    // The stricter minimum wins. A frame larger than the limit still leaves 1, as 0 would mean no
    // limit.
    m_window.setMinimumSize(qMax(m_limits.minClient.width(), m_limits.minWidth > 0 ? qMax(1, m_limits.minWidth - frameW) : 0),
                            qMax(m_limits.minClient.height(), m_limits.minHeight > 0 ? qMax(1, m_limits.minHeight - frameH) : 0));
    m_window.setMaximumSize(m_limits.maxWidth > 0 ? qMax(1, m_limits.maxWidth - frameW) : QWIDGETSIZE_MAX,
                            m_limits.maxHeight > 0 ? qMax(1, m_limits.maxHeight - frameH) : QWIDGETSIZE_MAX);
}

bool WindowPlacement::eventFilter(QObject *watched, QEvent *event)
{
    // Only spontaneous events come from the window system; the program's own setGeometry() must
    // not be taken for the user's doing.
    if (watched == &m_window && event->spontaneous()
        && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        movedByWindowSystem();
    if (watched == &m_window && event->type() == QEvent::ActivationChange && m_window.isActiveWindow())
        activated();
    // The window still handles the event itself.
    return false;
}

} // namespace desktop
