#include "Forms.h"
#include "Application.h"
#include "TTimer.h"
#include "X11.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLayout>
#include <QMenu>
#include <QMetaMethod>
#include <QScrollArea>
#include <QWindow>
#include <stdexcept>

// The window's client area: it scrolls over its controls when they reach past it,
// and the range ends exactly at their right and bottom edges.
class ClientArea : public QScrollArea {
public:
    explicit ClientArea(QWidget *content)
    {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(false);
        // The design's sizes rule, not Qt's minimum size hints.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        setWidget(content);
        content->installEventFilter(this);
        for (QObject *child : content->children())
            child->installEventFilter(this);
        updateExtent();
    }

    void setColor(const QColor &color)
    {
        for (QWidget *w : {viewport(), widget()}) {
            QPalette p = w->palette();
            p.setColor(QPalette::Window, color);
            w->setPalette(p);
            w->setAutoFillBackground(true);
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::ChildAdded:
            if (watched == widget())
                static_cast<QChildEvent *>(event)->child()->installEventFilter(this);
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            if (watched != widget())
                updateExtent();
            break;
        default:
            break;
        }
        return QScrollArea::eventFilter(watched, event);
    }

private:
    void updateExtent()
    {
        QWidget *content = widget();
        if (!content)
            return;
        int right = 0, bottom = 0;
        for (QObject *child : content->children()) {
            auto *w = qobject_cast<QWidget *>(child);
            if (!w || w->isHidden())
                continue;
            right = qMax(right, w->x() + w->width());
            bottom = qMax(bottom, w->y() + w->height());
        }
        const QSize extent(qMax(right, 1), qMax(bottom, 1));
        if (content->size() != extent)
            content->resize(extent);
    }
};

TForm::TForm(QWidget *parent) : QMainWindow(parent)
{
}

TForm::~TForm() = default;

// While a window is hidden, its bounds live here: the window manager has let go
// of it and Qt's idea of its frame goes stale, so Qt's position can drift by the
// frame. They are handed to Qt again right before the window is shown.
int TForm::Left() const
{
    return isVisible() ? pos().x() : m_outer.x();
}

int TForm::Top() const
{
    return isVisible() ? pos().y() : m_outer.y();
}

int TForm::Width() const
{
    if (!isVisible())
        return m_outer.width();
    const QMargins m = FrameMargins();
    return width() + m.left() + m.right();
}

int TForm::Height() const
{
    if (!isVisible())
        return m_outer.height();
    const QMargins m = FrameMargins();
    return height() + m.top() + m.bottom();
}

void TForm::setLeft(int left)
{
    if (isVisible())
        move(left, pos().y());
    else
        m_outer.moveLeft(left);
}

void TForm::setTop(int top)
{
    if (isVisible())
        move(pos().x(), top);
    else
        m_outer.moveTop(top);
}

void TForm::setWidth(int width)
{
    const QMargins m = FrameMargins();
    const int frame = m.left() + m.right();
    // X forbids an empty window
    const int client = qBound(qMax(1, minimumWidth()), width - frame, maximumWidth());
    if (isVisible())
        resize(client, height());
    else if (m_loaded)
        m_outer.setWidth(client + frame);
    else
        m_outer.setWidth(width);
}

void TForm::setHeight(int height)
{
    const QMargins m = FrameMargins();
    const int frame = m.top() + m.bottom();
    const int client = qBound(qMax(1, minimumHeight()), height - frame, maximumHeight());
    if (isVisible())
        resize(width(), client);
    else if (m_loaded)
        m_outer.setHeight(client + frame);
    else
        m_outer.setHeight(height);
}

void TForm::setVisible(bool visible)
{
    if (visible && !isVisible() && m_loaded) {
        // Setting the geometry makes a window normal; maximized it takes this as its normal bounds.
        const Qt::WindowStates state = windowState();
        setGeometry(m_outer.marginsRemoved(m_margins));
        if (windowState() != state)
            setWindowState(state);
    } else if (!visible && isVisible()) {
        const QMargins real = windowHandle() ? windowHandle()->frameMargins() : QMargins();
        if (!real.isNull())
            m_margins = real;
        // A maximized window comes back to its normal bounds when restored.
        const QRect client = (isMaximized() || isFullScreen()) ? normalGeometry() : geometry();
        m_outer = client.marginsAdded(m_margins);
    }
    QMainWindow::setVisible(visible);
}

QMargins TForm::FrameMargins() const
{
    // Once the window manager has framed the window, Qt knows its real frame.
    if (isVisible() && windowHandle()) {
        const QMargins real = windowHandle()->frameMargins();
        if (!real.isNull())
            return real;
    }
    return m_margins;
}

void TForm::Show()
{
    show();
    // Window managers ignore raise() alone from an application that is not active.
    raise();
    activateWindow();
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
    } else if (m_onCloseIndex >= 0) {
        // The bound handler decides what becomes of the window.
        event->ignore();
        runHandler(m_onCloseIndex, this);
    } else {
        event->accept(); // hides; the window lives on
    }
}

void TForm::Loaded()
{
    applyWindowDesign();
    // Qt and the window manager place the frame itself at Left, Top; only the
    // client size needs the frame's size.
    m_margins = x11::usualFrameExtents();
    applyConstraints();
    m_loaded = true;
    setWidth(m_outer.width()); // within the constraints
    setHeight(m_outer.height());
    setGeometry(m_outer.marginsRemoved(m_margins));
    bindEvents();
    if (!m_onCreate.isEmpty()) {
        const int index = handlerIndex(m_onCreate, this, "OnCreate");
        runHandler(index, this);
    }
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

    // Controls live in a scrolling client area, as the original windows scroll.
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

void TForm::bindEvents()
{
    QList<QObject *> controls = findChildren<QObject *>();
    for (QObject *control : controls) {
        for (const char *event : {"OnClick", "OnTimer"}) {
            const QVariant handler = control->property(event);
            if (handler.isValid())
                bind(control, event, handler.toString());
        }
    }
    if (!m_onClose.isEmpty())
        m_onCloseIndex = handlerIndex(m_onClose, this, "OnClose");
}

void TForm::bind(QObject *control, const char *event, const QString &handler)
{
    const int index = handlerIndex(handler, control, event);
    auto run = [this, index, control] { runHandler(index, control); };
    if (qstrcmp(event, "OnClick") == 0) {
        if (auto *button = qobject_cast<QAbstractButton *>(control)) {
            connect(button, &QAbstractButton::clicked, this, run);
            return;
        }
        if (auto *action = qobject_cast<QAction *>(control)) {
            connect(action, &QAction::triggered, this, run);
            return;
        }
    } else if (auto *timer = qobject_cast<TTimer *>(control)) {
        connect(timer, &TTimer::Timer, this, run);
        return;
    }
    throw std::logic_error(QStringLiteral("%1: %2.%3 cannot be bound")
                               .arg(objectName(), control->objectName(), QLatin1String(event))
                               .toStdString());
}

int TForm::handlerIndex(const QString &handler, const QObject *control, const char *event) const
{
    const QMetaObject *mo = metaObject();
    const QByteArray name = handler.toLatin1();
    for (int i = 0; i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.name() == name && m.parameterCount() == 1 && m.methodType() == QMetaMethod::Slot)
            return i;
    }
    throw std::logic_error(QStringLiteral("%1: %2.%3 names the handler %4, which the form does not have")
                               .arg(objectName(), control->objectName(), QLatin1String(event), handler)
                               .toStdString());
}

void TForm::runHandler(int methodIndex, QObject *sender)
{
    // Called through the class's own meta-call function, so that an exception from
    // the handler travels only through our code up to the guard.
    const QMetaObject *mo = metaObject();
    while (mo->methodOffset() > methodIndex)
        mo = mo->superClass();
    Application->Guard([&] {
        QObject *argument = sender;
        void *argv[] = {nullptr, &argument};
        mo->d.static_metacall(this, QMetaObject::InvokeMetaMethod, methodIndex - mo->methodOffset(), argv);
    });
}
