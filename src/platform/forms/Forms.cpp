#include "forms/Forms.h"
#include "forms/Application.h"
#include "forms/ClientArea.h"
#include "desktop/Sway.h"
#include "base/X11.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QCoreApplication>
#include <QLayout>
#include <QTimer>
#include <QWindow>

TForm::TForm(QWidget *parent) : QMainWindow(parent)
{
}

TForm::~TForm()
{
    if (lastShown() == this)
        lastShown() = nullptr;
}

// The outer bounds live here. Qt's own idea of a window's frame goes stale
// whenever the window manager lets go of the window (hidden) or has not framed
// it yet (just shown), and its position then drifts by the frame. So we place
// the client ourselves from the bounds and the frame's size, and take bounds
// back from Qt only when the window system moved or resized a window whose
// frame we know. A window manager that is busy may announce the frame only
// after we placed the window with a guess: it then goes back to its bounds.
int TForm::Left() const
{
    return m_outer.x();
}

int TForm::Top() const
{
    return m_outer.y();
}

int TForm::Width() const
{
    return m_outer.width();
}

int TForm::Height() const
{
    return m_outer.height();
}

void TForm::setLeft(int left)
{
    m_outer.moveLeft(left);
    applyBounds();
}

void TForm::setTop(int top)
{
    m_outer.moveTop(top);
    applyBounds();
}

void TForm::setWidth(int width)
{
    m_outer.setWidth(m_loaded ? fittedWidth(width) : width);
    applyBounds();
}

void TForm::setHeight(int height)
{
    m_outer.setHeight(m_loaded ? fittedHeight(height) : height);
    applyBounds();
}

int TForm::fittedWidth(int width) const
{
    const int frame = m_margins.left() + m_margins.right();
    // X forbids an empty window
    return qBound(qMax(1, minimumWidth()), width - frame, maximumWidth()) + frame;
}

int TForm::fittedHeight(int height) const
{
    const int frame = m_margins.top() + m_margins.bottom();
    return qBound(qMax(1, minimumHeight()), height - frame, maximumHeight()) + frame;
}

void TForm::applyBounds()
{
    if (!m_loaded || !isVisible())
        return; // hidden: handed over when shown
    if (placedBySway())
        placeThroughSway();
    else
        setGeometry(m_outer.marginsRemoved(m_margins));
}

// A maximized window is sway's to tile, which fills the screen as maximized does.
bool TForm::placedBySway() const
{
    return sway::Running() && !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized));
}

void TForm::placeThroughSway()
{
    m_swayPlacing = true;
    m_swaySince.start();
    m_swayAsked = QSize();
    m_swaySettled = 0;
    if (!m_swayTimer) {
        m_swayTimer = new QTimer(this);
        m_swayTimer->setInterval(15);
        connect(m_swayTimer, &QTimer::timeout, this, [this] {
            // A window sway does not take on within seconds stays where it is.
            if (swayStep() || m_swaySince.elapsed() > 5000)
                swayPlaced();
        });
    }
    if (swayStep())
        swayPlaced();
    else
        m_swayTimer->start();
}

void TForm::swayPlaced()
{
    m_swayTimer->stop();
    m_swayPlacing = false;
    // Unless a later window, or a box, is meant to have it.
    if (m_swayFocus && isVisible() && lastShown() == this && !QApplication::activeModalWidget())
        sway::Command("[id=" + QByteArray::number(uint32_t(internalWinId())) + "] focus");
    m_swayFocus = false;
}

// One step towards the outer bounds; true once sway shows the window there.
// sway tiles a window each time it is mapped, centres a floating one on
// every size it asks for, and draws its own title bar and border around it.
bool TForm::swayStep()
{
    if (!isVisible())
        return true;
    const uint32_t window = uint32_t(internalWinId());
    const QByteArray criteria = "[id=" + QByteArray::number(window) + "] ";
    const std::optional<sway::View> view = sway::Find(window);
    if (!view)
        return false; // not taken on yet
    if (!view->floating) {
        sway::Command(criteria + "floating enable");
        return false;
    }
    if (view->frame != m_margins) {
        m_margins = view->frame;
        applyConstraints();
        m_outer.setSize(QSize(fittedWidth(m_outer.width()), fittedHeight(m_outer.height())));
    }
    const QSize client = m_outer.size().shrunkBy(m_margins);
    if (view->outer.size().shrunkBy(view->frame) != client) {
        if (m_swayAsked != client) {
            // Qt takes the same size for no change; the server must be asked.
            m_swayAsked = client;
            m_swayWaiting = 0;
            const uint32_t size[] = {uint32_t(client.width()), uint32_t(client.height())};
            xcb_configure_window(x11::connection(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            xcb_flush(x11::connection());
            return false;
        }
        if (++m_swayWaiting < 10)
            return false;
        // sway keeps limits of its own (its smallest floating window): the
        // window has the size sway gives it.
        m_outer.setSize(view->outer.size());
    }
    if (view->outer.topLeft() != m_outer.topLeft()) {
        m_swaySettled = 0;
        sway::Command(criteria + "move absolute position " + QByteArray::number(m_outer.x()) + ' '
                      + QByteArray::number(m_outer.y()));
        return false;
    }
    // A resize that sway takes late centres the window anew: in place means
    // in place for a few steps.
    return ++m_swaySettled >= 3;
}

void TForm::learnBounds()
{
    if (m_swayPlacing)
        return; // sway's steps on the way are not where the window belongs
    if (!isVisible() || isMinimized() || m_frame == Frame::Waiting)
        return;
    if (placedBySway()) { // its frame is what sway's tree says
        m_outer = geometry().marginsAdded(m_margins);
        return;
    }
    if (m_frame == Frame::Silent) // no announcements: Qt looks at the window's parents
        m_margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    m_outer = geometry().marginsAdded(m_margins);
}

void TForm::frameAnnounced()
{
    if (!isVisible() || m_frame == Frame::Silent)
        return;
    const std::optional<QMargins> real = x11::frameExtents(xcb_window_t(internalWinId()));
    if (!real)
        return;
    const bool first = m_frame == Frame::Waiting;
    m_frame = Frame::Announced;
    m_everFramed = true;
    if (*real != m_margins) {
        m_margins = *real;
        applyConstraints();
        if (first && !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))) {
            // placed with a frame that it does not have
            m_outer.setSize(QSize(fittedWidth(m_outer.width()), fittedHeight(m_outer.height())));
            applyBounds();
            return;
        }
    }
    learnBounds();
}

void TForm::usualFrameLearnt()
{
    // A window that has never been framed took its margins from the probe.
    if (!m_loaded || isVisible() || m_everFramed)
        return;
    m_margins = x11::usualFrameExtents();
    applyConstraints();
    m_outer.setSize(QSize(fittedWidth(m_outer.width()), fittedHeight(m_outer.height())));
}

void TForm::watchFrames()
{
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    x11::onFrameExtents([](xcb_window_t window) {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *form = qobject_cast<TForm *>(w);
            if (!form)
                continue;
            if (!window)
                form->usualFrameLearnt();
            else if (xcb_window_t(form->internalWinId()) == window)
                form->frameAnnounced();
        }
    });
}

void TForm::movedByWindowSystem()
{
    if (m_frame == Frame::Waiting) // the frame may be there before its announcement reaches us
        frameAnnounced();
    else
        learnBounds();
}

void TForm::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    if (event->spontaneous())
        movedByWindowSystem();
}

void TForm::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (event->spontaneous())
        movedByWindowSystem();
}

void TForm::setVisible(bool visible)
{
    if (visible && !isVisible() && m_loaded) {
        // Where the window manager announces frames, the place is final once it has.
        m_frame = x11::framesAnnounced() ? Frame::Waiting : Frame::Silent;
        // Setting the geometry makes a window normal; maximized it takes this as its normal bounds.
        const Qt::WindowStates state = windowState();
        setGeometry(m_outer.marginsRemoved(m_margins));
        if (windowState() != state)
            setWindowState(state);
    } else if (!visible && isVisible() && (isMaximized() || isFullScreen())) {
        // Shown again, a maximized window is restored to its normal bounds.
        m_outer = normalGeometry().marginsAdded(m_margins);
    }
    QMainWindow::setVisible(visible);
    if (visible && m_loaded && placedBySway())
        placeThroughSway();
}

QMargins TForm::FrameMargins() const
{
    return m_margins;
}

void TForm::Show()
{
    show();
    // Window managers ignore raise() alone from an application that is not active.
    raise();
    activateWindow();
    // sway hands the focus round while it takes our windows on: once placed,
    // this one takes it back.
    m_swayFocus = placedBySway();
    lastShown() = this;
}

TForm *&TForm::lastShown()
{
    static TForm *form = nullptr;
    return form;
}

void TForm::Hide()
{
    hide();
}

void TForm::Close()
{
    close();
    if (Application && Application->MainForm() == this)
        Application->Terminate();
}

void TForm::closeEvent(QCloseEvent *event)
{
    if (Application && Application->MainForm() == this) {
        event->accept();
        Application->Terminate();
    } else if (m_closeHandler) {
        // The bound handler decides what becomes of the window.
        event->ignore();
        RunHandler(*this, m_closeHandler, this);
    } else {
        event->accept(); // hides; the window lives on
    }
}

const HandlerTable &TForm::Handlers() const
{
    static const HandlerTable none{};
    return none;
}

void TForm::Loaded()
{
    applyWindowDesign();
    watchFrames();
    m_margins = x11::usualFrameExtents();
    applyConstraints();
    m_loaded = true;
    setWidth(m_outer.width()); // within the constraints
    setHeight(m_outer.height());
    BindEvents(*this);
    if (!m_onClose.isEmpty())
        m_closeHandler = HandlerNamed(*this, m_onClose, "OnClose");
    if (!m_onCreate.isEmpty())
        RunHandler(*this, HandlerNamed(*this, m_onCreate, "OnCreate"), this);
    // A new window comes up in front by itself; asking for activation here
    // would only make the window manager hand the focus round at start-up.
    if (m_visibleAtStart)
        show();
}

void TForm::applyWindowDesign()
{
    Qt::WindowFlags flags = Qt::Window;
    if (m_formStyle == QLatin1String("fsStayOnTop"))
        flags |= Qt::WindowStaysOnTopHint;
    const QStringList icons = m_borderIcons.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (!icons.contains(QLatin1String("biSystemMenu")) || icons.size() < 3) {
        // Sets the Motif hints; window managers that honour them show no buttons.
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if (icons.contains(QLatin1String("biSystemMenu")))
            flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (icons.contains(QLatin1String("biMinimize")))
            flags |= Qt::WindowMinimizeButtonHint;
        if (icons.contains(QLatin1String("biMaximize")))
            flags |= Qt::WindowMaximizeButtonHint;
    }
    setWindowFlags(flags);

    if (m_fontHeight != 0) {
        QFont f = font();
        f.setPixelSize(qAbs(m_fontHeight));
        setFont(f);
    }

    // Controls live in a client area that scrolls when they reach past it.
    if (QWidget *content = centralWidget(); content && !m_client) {
        takeCentralWidget();
        m_client = new ClientArea(content);
        setCentralWidget(m_client);
        m_client->setHorizontalScrollBarPolicy(m_horzScrollBar ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        m_client->setVerticalScrollBarPolicy(m_vertScrollBar ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        if (!m_horzScrollBar && !m_vertScrollBar)
            m_client->setFocusPolicy(Qt::NoFocus);
        if (m_color == QLatin1String("clRed"))
            m_client->setColor(Qt::red);
    }
    if (layout())
        layout()->setSizeConstraint(QLayout::SetNoConstraint);

    // A menu item captioned "-" is a separator line.
    for (QAction *action : findChildren<QAction *>())
        if (action->text() == QLatin1String("-")) {
            action->setSeparator(true);
            action->setText(QString()); // some styles draw a separator's text
        }
}

void TForm::applyConstraints()
{
    const int frameW = m_margins.left() + m_margins.right();
    const int frameH = m_margins.top() + m_margins.bottom();
    setMinimumSize(m_minWidth > 0 ? qMax(1, m_minWidth - frameW) : 0,
                   m_minHeight > 0 ? qMax(1, m_minHeight - frameH) : 0);
    setMaximumSize(m_maxWidth > 0 ? qMax(1, m_maxWidth - frameW) : QWIDGETSIZE_MAX,
                   m_maxHeight > 0 ? qMax(1, m_maxHeight - frameH) : QWIDGETSIZE_MAX);
}
