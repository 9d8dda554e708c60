#pragma once
// Placement where the window manager honours what an X11 client asks for:
// the client window is put inside the outer bounds by the frame's size, and
// the frame is learnt from the window manager's announcements.
#include "desktop/WindowManager.h"
#include "desktop/WindowPlacement.h"

namespace desktop {

class X11Placement : public WindowPlacement {
public:
    explicit X11Placement(QWidget &window);
    ~X11Placement() override;

    void Showing() override;
    void Hiding() override;
    bool OffScreen() const override;

protected:
    void place() override;
    void movedByWindowSystem() override;
    QMargins usualFrame() const override;
    // Takes the outer bounds back from where the window system put the window.
    virtual void learnBounds();
    // Shown, and its frame is known: where the window system puts it is where it is.
    bool mayLearn() const;
    xcb_window_t windowId() const;

private:
    static void watch();
    void frameAnnounced();
    void usualFrameLearnt();

    // Whether m_margins hold the frame of the window as it is mapped now.
    enum class Frame {
        Waiting,   // not yet announced: the window's place is not final
        Announced, // by a window manager that announces frames
        Silent,    // none announces frames: Qt looks at the window's parents
    } m_frame = Frame::Waiting;
    bool m_everFramed = false;
};

} // namespace desktop
