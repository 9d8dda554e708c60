#pragma once
// A top-level window built from its definition (a .ui file). What the definition
// cannot say in Qt's own terms travels as properties of this class, applied in
// Loaded(): outer bounds with the window manager's frame, stay-on-top, border
// icons, size constraints, colour, scroll bars, the font, and the event bindings
// (OnClick, OnTimer, OnCreate, OnClose) that name a handler of the form.
#include "forms/Handlers.h"

#include <QMainWindow>
#include <QMargins>
#include <memory>

namespace desktop {
class WindowPlacement;
}
class ClientArea;

class TForm : public QMainWindow {
    Q_OBJECT
    Q_PROPERTY(int Left READ Left WRITE setLeft)
    Q_PROPERTY(int Top READ Top WRITE setTop)
    Q_PROPERTY(int Width READ Width WRITE setWidth)
    Q_PROPERTY(int Height READ Height WRITE setHeight)
    Q_PROPERTY(QString FormStyle MEMBER m_formStyle)
    Q_PROPERTY(QString BorderIcons MEMBER m_borderIcons)
    Q_PROPERTY(int MinWidth MEMBER m_minWidth)
    Q_PROPERTY(int MinHeight MEMBER m_minHeight)
    Q_PROPERTY(int MaxWidth MEMBER m_maxWidth)
    Q_PROPERTY(int MaxHeight MEMBER m_maxHeight)
    Q_PROPERTY(QString Color MEMBER m_color)
    Q_PROPERTY(bool HorzScrollBarVisible MEMBER m_horzScrollBar)
    Q_PROPERTY(bool VertScrollBarVisible MEMBER m_vertScrollBar)
    Q_PROPERTY(bool Visible MEMBER m_visibleAtStart)
    Q_PROPERTY(int FontHeight READ FontHeight WRITE setFontHeight)
    Q_PROPERTY(QString OnCreate MEMBER m_onCreate)
    Q_PROPERTY(QString OnClose MEMBER m_onClose)

public:
    explicit TForm(QWidget *parent = nullptr);
    ~TForm() override;

    // Outer bounds: frame and title bar included. They take effect and read back
    // at once, also while the window is hidden.
    int Left() const;
    int Top() const;
    int Width() const;
    int Height() const;
    void setLeft(int left);
    void setTop(int top);
    void setWidth(int width);
    void setHeight(int height);
    QMargins FrameMargins() const;

    // Show also brings the window to the front and activates it.
    void Show();
    void Hide();
    // Closing the main window ends the program; any other window only hides.
    void Close();
    // Hidden, and nothing of it or its frame is on the screen any more: a
    // window manager that is busy takes a hidden window's frame away late.
    bool OffScreen() const;

    // Applies the design properties and binds the events; runs OnCreate last.
    // A binding to a handler the form does not have throws std::logic_error.
    void Loaded();
    // The handlers that its definition may name: a form class lists them with HANDLERS.
    virtual const HandlerTable &Handlers() const;

    void setVisible(bool visible) override;

    int FontHeight() const { return m_fontHeight; }
    void setFontHeight(int height);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void applyWindowDesign();

    std::unique_ptr<desktop::WindowPlacement> m_placement;
    bool m_loaded = false;
    QString m_formStyle;
    QString m_borderIcons = QStringLiteral("biSystemMenu,biMinimize,biMaximize");
    int m_minWidth = 0, m_minHeight = 0, m_maxWidth = 0, m_maxHeight = 0;
    QString m_color;
    bool m_horzScrollBar = true, m_vertScrollBar = true;
    bool m_visibleAtStart = false;
    int m_fontHeight = 0;
    QString m_onCreate, m_onClose;
    HandlerTable::Method m_closeHandler = nullptr;
    ClientArea *m_client = nullptr;
};
