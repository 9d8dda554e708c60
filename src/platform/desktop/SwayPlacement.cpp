#include "desktop/SwayPlacement.h"
#include "desktop/Sway.h"
#include "desktop/WindowManager.h"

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
    if (!placedBySway()) {
        X11Placement::learnBounds();
        return;
    }
    if (!mayLearn())
        return;
    // What sway is about to show, the user's drags included: Qt hears of it
    // only as sway gets round to it, one drawn frame after another.
    if (const std::optional<sway::View> view = sway::Find(windowId()); view && view->floating)
        m_outer = view->outer;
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
    m_question = 0;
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

// sway has carried out its last change: the server has the window where and
// as large as sway holds it, and Qt knows the size. Until then what the
// window shows next may still be of a size sway gave before, and sway would
// take that for the size the window chose, undoing a change asked for now.
// (sway holds places in fractions of a pixel, which it cuts towards zero, the
// window's for the server and its frame's for the tree: a centred window above
// the screen's edge is a pixel apart in the two.)
bool SwayPlacement::settled(const sway::View &view) const
{
    const std::optional<QRect> client = wm::ClientOnScreen(windowId());
    if (!client)
        return false;
    const QRect held = view.outer.marginsRemoved(view.frame);
    const QPoint apart = client->topLeft() - held.topLeft();
    return client->size() == held.size() && qAbs(apart.x()) <= 1 && qAbs(apart.y()) <= 1
        && m_window.size() == client->size();
}

// One step towards the outer bounds; true once sway shows the window there
// for good.
bool SwayPlacement::step()
{
    if (!m_window.isVisible())
        return true;
    if (m_question && !sway::AnsweredX11(m_question))
        return false;
    const uint32_t window = windowId();
    const QByteArray criteria = "[id=" + QByteArray::number(window) + "] ";
    const std::optional<sway::View> view = sway::Find(window);
    if (!view)
        return false; // not taken on yet
    if (!view->floating) {
        m_question = 0;
        sway::Command(criteria + "floating enable");
        return false;
    }
    if (!settled(*view))
        return false;
    if (view->outer != m_outer) {
        m_question = 0;
        sway::Command(criteria + "resize set width " + QByteArray::number(m_outer.width()) + " px height "
                      + QByteArray::number(m_outer.height()) + " px, move absolute position "
                      + QByteArray::number(m_outer.x()) + ' ' + QByteArray::number(m_outer.y()));
        // sway keeps limits of its own (its smallest floating window): the
        // window has the size sway gives it.
        const std::optional<sway::View> now = sway::Find(window);
        if (now && now->outer.topLeft() == m_outer.topLeft())
            m_outer.setSize(now->outer.size());
        return false;
    }
    // The frame's limits once the window has a size within them: where the
    // window is larger, Qt would ask for a smaller one through the server,
    // and sway would centre the window anew.
    if (view->frame != m_margins) {
        setFrame(view->frame);
        fitOuterSize();
        return false;
    }
    // Where Qt or we asked the server for a size or place that sway has yet
    // to deal with, sway would centre the window anew.
    if (!m_question) {
        m_question = sway::AskX11();
        return false;
    }
    return true;
}

} // namespace desktop
