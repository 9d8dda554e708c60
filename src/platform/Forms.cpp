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

int TForm::Left() const
{
    return m_loaded ? pos().x() : m_pendingLeft;
}

int TForm::Top() const
{
    return m_loaded ? pos().y() : m_pendingTop;
}

int TForm::Width() const
{
    if (!m_loaded)
        return m_pendingWidth;
    const QMargins m = FrameMargins();
    return width() + m.left() + m.right();
}

int TForm::Height() const
{
    if (!m_loaded)
        return m_pendingHeight;
    const QMargins m = FrameMargins();
    return height() + m.top() + m.bottom();
}

void TForm::setLeft(int left)
{
    if (!m_loaded)
        m_pendingLeft = left;
    else
        move(left, pos().y());
}

void TForm::setTop(int top)
{
    if (!m_loaded)
        m_pendingTop = top;
    else
        move(pos().x(), top);
}

void TForm::setWidth(int width)
{
    if (!m_loaded)
        m_pendingWidth = width;
    else // X forbids an empty window
        resize(qMax(1, width - FrameMargins().left() - FrameMargins().right()), height());
}

void TForm::setHeight(int height)
{
    if (!m_loaded)
        m_pendingHeight = height;
    else
        resize(width(), qMax(1, height - FrameMargins().top() - FrameMargins().bottom()));
}

QMargins TForm::FrameMargins() const
{
    // Once the window manager has framed the window, Qt knows its real frame.
    if (windowHandle() && testAttribute(Qt::WA_WState_Created)) {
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
    m_loaded = true;
    applyConstraints();
    resize(qMax(1, m_pendingWidth - m_margins.left() - m_margins.right()),
           qMax(1, m_pendingHeight - m_margins.top() - m_margins.bottom()));
    move(m_pendingLeft, m_pendingTop);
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
        if (action->text() == QLatin1String("-"))
            action->setSeparator(true);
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
