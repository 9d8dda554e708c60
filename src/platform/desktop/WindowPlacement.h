#pragma once
// Where a top-level window of ours lies, and how it gets there. Its outer
// bounds (frame and title bar included) are the program's; the frame is the
// window manager's, learnt from the server. One version per way a desktop lets
// a program place its windows: one for a window manager that honours X11
// requests (or none at all), one for sway. For() picks it; a form knows only
// this interface.
#include <QMargins>
#include <QObject>
#include <QRect>
#include <functional>
#include <memory>

class QWidget;

namespace desktop {

class WindowPlacement : public QObject {
public:
    // The design's limits of the outer size, 0 where there is none. The window
    // manager enforces them too, when the user drags the frame.
    struct Limits {
        int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
        // The client area that must stay in view whatever the frame takes away:
        // the window grows by the difference, upwards.
        QSize minClient;
    };

    // The version for the desktop the program runs on.
    static std::unique_ptr<WindowPlacement> For(QWidget &window);
    // Starts learning, before the first window is built, what placing it needs
    // to know: the answer comes while the windows are built.
    static void AskEarly();
    // Waits, a moment at most, until done() holds, for as long as what the
    // window system does with our windows can still change it. Nothing of
    // Qt's is handled meanwhile.
    static bool Await(int timeoutMs, const std::function<bool()> &done);
    ~WindowPlacement() override;

    // From here on the bounds take effect, within the limits; until then they are only kept.
    void Start(const Limits &limits);

    // Outer bounds. They take effect and read back at once, also while the window is hidden.
    QRect Outer() const { return m_outer; }
    void SetLeft(int left);
    void SetTop(int top);
    void SetWidth(int width);
    void SetHeight(int height);
    // The frame around the window as it is now, or as it is expected when it is shown.
    QMargins Frame() const { return m_margins; }

    // What becomes of the window: about to be shown (again), shown, about to be hidden.
    virtual void Showing() = 0;
    virtual void Shown() {}
    virtual void Hiding() = 0;
    // It was shown to be in front with the focus.
    virtual void BroughtToFront() {}
    // The window manager is asked to offer only moving and resizing the
    // window, with no buttons and no window menu on its title bar.
    virtual void ToolWindow() {}
    // The outer width at which the window manager shows the title of such a
    // window whole; 0 where the designed width does.
    virtual int TitleWidth() const { return 0; }
    // Where the window manager tiles windows, this one floats at its bounds.
    virtual void Float() {}
    // Hidden, and nothing of it or its frame is on the screen any more.
    virtual bool OffScreen() const = 0;

protected:
    explicit WindowPlacement(QWidget &window);

    // Puts the shown window at its outer bounds.
    virtual void place() = 0;
    // The window system moved or resized the window.
    virtual void movedByWindowSystem() = 0;
    // The window became the active one.
    virtual void activated() {}
    // The frame expected around a window before it is first shown.
    virtual QMargins usualFrame() const = 0;

    bool started() const { return m_started; }
    bool normalState() const; // neither maximized, full-screen nor minimized
    // A new frame: the client's limits follow it.
    void setFrame(const QMargins &frame);
    // The outer size brought within the limits with the frame as it is.
    void fitOuterSize();
    void placeIfShown();

    bool eventFilter(QObject *watched, QEvent *event) override;

    QWidget &m_window;
    QRect m_outer;
    QMargins m_margins;

private:
    int fittedWidth(int width) const;
    int fittedHeight(int height) const;
    void applyLimits();

    Limits m_limits;
    bool m_started = false;
};

} // namespace desktop
