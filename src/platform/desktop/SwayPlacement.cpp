#include "desktop/SwayPlacement.h"
#include "base/X11.h"
#include "desktop/Sway.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace desktop {

SwayPlacement *SwayPlacement::lastInFront = nullptr;

SwayPlacement::SwayPlacement(QWidget &window) : X11Placement(window)
{
}

SwayPlacement::~SwayPlacement()
{
    if (lastInFront == this)
        lastInFront = nullptr;
}

bool SwayPlacement::placedBySway() const
{
    return normalState();
}

void SwayPlacement::place()
{
    if (placedBySway())
        placeThroughSway();
    else
        X11Placement::place();
}

void SwayPlacement::Shown()
{
    if (started() && placedBySway())
        placeThroughSway();
}

void SwayPlacement::BroughtToFront()
{
    // sway hands the focus round while it takes our windows on: once placed,
    // this one takes it back.
    m_focus = placedBySway();
    lastInFront = this;
}

// sway draws what it shows itself: a hidden window is gone once its tree no longer holds it.
bool SwayPlacement::OffScreen() const
{
    return X11Placement::OffScreen() && !(windowId() && sway::Find(windowId()));
}

void SwayPlacement::learnBounds()
{
    if (m_placing)
        return; // sway's steps on the way are not where the window belongs
    if (!placedBySway())
        X11Placement::learnBounds();
    else if (mayLearn()) // its frame is what sway's tree says
        m_outer = m_window.geometry().marginsAdded(m_margins);
}

std::optional<QRect> SwayPlacement::onScreen() const
{
    if (!placedBySway())
        return X11Placement::onScreen();
    const std::optional<sway::View> view = sway::Find(windowId());
    return view ? std::optional<QRect>(view->outer) : std::nullopt;
}

void SwayPlacement::placeThroughSway()
{
    m_placing = true;
    // A window sway does not take on within seconds stays where it is.
    m_giveUp.setRemainingTime(5000);
    m_asked = QSize();
    m_settled = 0;
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setInterval(15);
        connect(m_timer, &QTimer::timeout, this, [this] {
            if (step() || m_giveUp.hasExpired())
                placed();
        });
    }
    if (step())
        placed();
    else
        m_timer->start();
}

void SwayPlacement::placed()
{
    m_timer->stop();
    m_placing = false;
    // Unless a later window, or a box, is meant to have it.
    if (m_focus && m_window.isVisible() && lastInFront == this && !QApplication::activeModalWidget())
        sway::Command("[id=" + QByteArray::number(windowId()) + "] focus");
    m_focus = false;
}

// One step towards the outer bounds; true once sway shows the window there.
bool SwayPlacement::step()
{
    if (!m_window.isVisible())
        return true;
    const uint32_t window = windowId();
    const QByteArray criteria = "[id=" + QByteArray::number(window) + "] ";
    const std::optional<sway::View> view = sway::Find(window);
    if (!view)
        return false; // not taken on yet
    if (!view->floating) {
        sway::Command(criteria + "floating enable");
        return false;
    }
    if (view->frame != m_margins) {
        setFrame(view->frame);
        fitOuterSize();
    }
    const QSize client = m_outer.size().shrunkBy(m_margins);
    if (view->outer.size().shrunkBy(view->frame) != client) {
        if (m_asked != client) {
            // Qt takes the same size for no change; the server must be asked.
            m_asked = client;
            m_waiting = 0;
            const uint32_t size[] = {uint32_t(client.width()), uint32_t(client.height())};
            xcb_configure_window(x11::connection(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            xcb_flush(x11::connection());
            return false;
        }
        if (++m_waiting < 10)
            return false;
        // sway keeps limits of its own (its smallest floating window): the
        // window has the size sway gives it.
        m_outer.setSize(view->outer.size());
    }
    if (view->outer.topLeft() != m_outer.topLeft()) {
        m_settled = 0;
        sway::Command(criteria + "move absolute position " + QByteArray::number(m_outer.x()) + ' '
                      + QByteArray::number(m_outer.y()));
        return false;
    }
    // A resize that sway takes late centres the window anew: in place means
    // in place for a few steps.
    return ++m_settled >= 3;
}

} // namespace desktop
