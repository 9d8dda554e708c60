#pragma once
// The program's windows as designed: the markers' bounds at start, the
// control window's buttons, the texts on the controls and their room, and
// the countdown's clock.
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <xcb/xcb.h>

class TTimer;

namespace kt {

// A marker's outer width at start: the designed 112 pixels, or more where the
// window manager that runs needs more to show its title whole
// (desktop/TitleBars.h).
int markerWidth();
// The region the markers frame at start, from 217, 252 to the bottom-right
// corner of the one at 379, 334.
QRect designedRegion();

// Whether the timer will ever tick again: its interval is set and its clock
// runs. A stopped timer is the proof that no tick comes, without waiting to see.
bool ticking(const TTimer *timer);

// The control window's buttons that the user cannot wholly see: reaching out
// of its client area or off the screen, or lying under a marker in front of
// it. Empty when all four show whole.
QStringList controlButtonFaults(xcb_window_t control, const QList<xcb_window_t> &markers);
// The buttons of the control window that a marker in front of it covers with
// the part of its frame that shows nothing and takes clicks (an invisible
// border to resize by): empty when there are none.
QStringList buttonsUnderInvisibleBorders(xcb_window_t control, const QList<xcb_window_t> &markers);
QString rectText(const QRect &r);

// The texts on our windows' controls, as the built program reports them with
// KACHELFANG_TEST_LABELS naming the file (src/platform/forms/TestHooks.h).
struct Label {
    QString window, kind, text;
    int width = 0, room = 0;
};
QList<Label> labelsReported(const QString &file);
// Those of the labels that do not fit their room, each as "window: kind
// "text" w px in r px".
QStringList labelsCut(const QList<Label> &labels);

} // namespace kt
