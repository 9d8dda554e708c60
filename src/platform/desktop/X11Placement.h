#pragma once
// Placement where the window manager honours what an X11 client asks for, or
// where none runs: the client window is put inside the outer bounds by the
// frame's size, and the frame is learnt from the window manager's
// announcements. Window managers may come, go or be replaced while the
// program runs; the windows then keep their outer bounds.
#include "desktop/WindowManager.h"
#include "desktop/WindowPlacement.h"

namespace desktop {

class X11Placement : public WindowPlacement {
public:
    explicit X11Placement(QWidget &window);
    ~X11Placement() override;

    // WindowPlacement::Await, for all our windows.
    static bool Await(int timeoutMs, const std::function<bool()> &done);

    void Showing() override;
    void Hiding() override;
    void BroughtToFront() override;
    void ToolWindow() override;
    int TitleWidth() const override;
    void Float() override;
    bool OffScreen() const override;

protected:
    void place() override;
    void movedByWindowSystem() override;
    void activated() override;
    QMargins usualFrame() const override;
    // Takes the outer bounds back from where the window system put the window.
    virtual void learnBounds();
    // Shown, and its frame is known: where the window system puts it is where it is.
    bool mayLearn() const;
    // Normal as the window manager has it, whatever Qt still believes.
    bool shownNormal() const;
    xcb_window_t windowId() const;
    // Its outer bounds as the screen shows them now; none while it is not shown there.
    virtual std::optional<QRect> onScreen() const;
    // Placed and sized by other means than the X server's (sway's IPC, which
    // also tiles a window until it floats): Qt hears of every size from the
    // server, and a size asked for through the server, even the one it has,
    // would move the window once it floats.
    virtual bool placedElsewhere() const { return false; }

private:
    // Asks for the window's client area (root coordinates) while it is shown
    // or about to be; answered() once the window system has told of the
    // window since.
    void ask(const QRect &client);
    bool answered();
    void askAgain();
    QRect clientArea() const;

    // Who frames the window: the window manager (its check window, 0 for
    // none) and the window that holds ours (its frame, or itself).
    struct Taker {
        xcb_window_t windowManager = 0, holder = 0;
        bool operator!=(const Taker &o) const { return windowManager != o.windowManager || holder != o.holder; }
    };

    static void watch();
    Taker taker() const;
    void news(wm::News news);
    void update(bool moved);
    void taken(const QMargins &frame);
    void usualFrameLearnt();
    void coverScreen();
    void takeWindowSystemSize();

    // Whether m_margins hold the frame of the window as it is mapped now.
    enum class Frame {
        Waiting,   // not yet announced: the window's place is not final
        Announced, // by a window manager that announces frames
        Silent,    // a window manager runs that announces nothing: Qt looks at the window's parents
        None,      // no window manager runs: nothing frames the window
    } m_frame = Frame::Waiting;
    bool m_everFramed = false;
    bool m_shownBefore = false;
    // Taken on anew while shown (a window manager came): it goes back to its
    // outer bounds once its new frame has been announced.
    bool m_retaken = false;
    Taker m_taker;               // who framed it when its frame was last announced
    bool m_framedNormal = false; // and whether it was in its normal state then
    bool m_firstFrameOnly = false; // and whether it is the first announced since it was shown
    QRect m_asked;              // the client area last asked for, until answered
    QRect m_askedOuter;         // and the outer bounds it was asked for
    QRect m_shownAt;            // the client area asked for as it was last shown
    uint32_t m_askedAfter = 0;  // a request of ours that followed it
    // Room that a frame forced on the window beyond the bounds it was to
    // have (a client at least a pixel high under a taller title bar): the
    // bounds before and after, given back once a frame needs no such room.
    struct Room {
        QRect wanted, fitted;
    };
    std::optional<Room> m_room;
    // The normal bounds of a window that covers the screen by itself:
    // maximized, with no window manager.
    QRect m_normal;
};

} // namespace desktop
