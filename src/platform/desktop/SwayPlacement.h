#pragma once
// Placement under sway: it ignores every position that an X11 window asks
// for, centres a floating window on each size it asks for, tiles a window
// anew each time it is mapped, and draws its own title bar and border around
// it. Our windows are put where they belong through its IPC, step by step as
// it takes them on. A maximized window is sway's to tile, which fills the
// screen as maximized does: that one is placed as on any X11 window manager.
#include "desktop/X11Placement.h"

#include <QDeadlineTimer>
#include <QSize>

class QTimer;

namespace desktop {

class SwayPlacement : public X11Placement {
public:
    explicit SwayPlacement(QWidget &window);
    ~SwayPlacement() override;

    void Shown() override;
    void BroughtToFront() override;
    bool OffScreen() const override;

protected:
    void place() override;
    void learnBounds() override;
    std::optional<QRect> onScreen() const override;
    bool placedElsewhere() const override { return true; }

private:
    bool placedBySway() const;
    void placeThroughSway();
    bool step();
    void placed();

    QTimer *m_timer = nullptr;
    QDeadlineTimer m_giveUp;
    bool m_placing = false;
    QSize m_asked;      // the size last asked of sway
    int m_waiting = 0;  // steps since, while sway shows another
    int m_settled = 0;  // steps in a row that found the window in place
    bool m_focus = false; // shown to have the focus
    static SwayPlacement *lastInFront;
};

} // namespace desktop
