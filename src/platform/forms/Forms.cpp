#include "forms/Forms.h"
#include "forms/Application.h"
#include "forms/ClientArea.h"
#include "desktop/WindowPlacement.h"

#include <QAction>
#include <QCloseEvent>
#include <QLayout>
#include <algorithm>

TForm::TForm(QWidget *parent) : QMainWindow(parent), m_placement(desktop::WindowPlacement::For(*this))
{
}

TForm::~TForm() = default;

int TForm::Left() const
{
    return m_placement->Outer().x();
}

int TForm::Top() const
{
    return m_placement->Outer().y();
}

int TForm::Width() const
{
    return m_placement->Outer().width();
}

int TForm::Height() const
{
    return m_placement->Outer().height();
}

void TForm::setLeft(int left)
{
    m_placement->SetLeft(left);
}

void TForm::setTop(int top)
{
    m_placement->SetTop(top);
}

void TForm::setWidth(int width)
{
    m_placement->SetWidth(width);
}

void TForm::setHeight(int height)
{
    m_placement->SetHeight(height);
}

QMargins TForm::FrameMargins() const
{
    return m_placement->Frame();
}

void TForm::setVisible(bool visible)
{
    if (visible && !isVisible() && m_loaded)
        m_placement->Showing();
    else if (!visible && isVisible())
        m_placement->Hiding();
    QMainWindow::setVisible(visible);
    if (visible && m_loaded)
        m_placement->Shown();
}

void TForm::Show()
{
    show();
    // Window managers ignore raise() alone from an application that is not active.
    raise();
    activateWindow();
    m_placement->BroughtToFront();
}

void TForm::Hide()
{
    hide();
}

bool TForm::OffScreen() const
{
    return m_placement->OffScreen();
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
    // Where the window manager keeps more than the title on the title bar of
    // a window without border icons, the window is as wide as the title
    // needs to show whole there; it may still be narrowed as designed.
    if (m_borderIcons.isEmpty())
        if (const int wide = m_placement->TitleWidth(); wide > Width()) {
            setWidth(wide);
            if (m_maxWidth)
                m_maxWidth = std::max(m_maxWidth, wide);
        }
    // Without scroll bars a control past the client area's edge could not be
    // reached: the window makes room for them under any frame.
    QSize controls;
    if (m_client && !m_horzScrollBar && !m_vertScrollBar && m_client->widget())
        controls = m_client->widget()->size();
    m_placement->Start({m_minWidth, m_minHeight, m_maxWidth, m_maxHeight, controls});
    if (m_borderIcons.isEmpty())
        m_placement->ToolWindow();
    // A window that stays on top of the others stays where the user puts it.
    if (m_formStyle == QLatin1String("fsStayOnTop"))
        m_placement->Float();
    m_loaded = true;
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

// Set as the definition names it, before the controls exist: they take the
// font as they are made. (Set later, it would reach a menu bar as a change,
// and the menu bar measures its items at once: that loads the fonts, long
// before any window shows text.)
void TForm::setFontHeight(int height)
{
    m_fontHeight = height;
    if (height == 0)
        return;
    // The design's sizes hold its captions in a sans-serif of Arial's
    // widths; the desktop's usual one runs wider and cuts "Markierungen".
    // Where Liberation Sans is missing, fontconfig puts a font of the same
    // widths in its place.
    QFont f = font();
    f.setFamilies({QStringLiteral("Liberation Sans")});
    f.setPixelSize(qAbs(height));
    setFont(f);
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
