#pragma once
// Placement under sway: it ignores every position that an X11 window asks
// for, centres a floating window on each size or place it asks for, tiles a
// window anew each time it is mapped, and draws its own title bar and border
// around it. Our windows are put where they belong through its IPC, which
// sway carries out at once, step by step as it takes them on. A window is
// placed once sway still shows it there after it has dealt with every X11
// request that came before. A maximized window is sway's to tile, which fills
// the screen as maximized does: that one is placed as on any X11 window manager.
#include "desktop/X11Placement.h"

#include <QDeadlineTimer>
#include <cstdint>

class QTimer;

namespace sway {
struct View;
}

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
    bool settled(const sway::View &view) const;
    void placed();

    QTimer *m_timer = nullptr;
    QDeadlineTimer m_giveUp;
    bool m_placing = false;
    uint64_t m_question = 0; // asked of sway's X11 side, 0 for none since the last command
    bool m_focus = false;    // shown to have the focus
    static SwayPlacement *lastInFront;
};

} // namespace desktop
