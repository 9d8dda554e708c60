/*
 * Compares the windows on the X server, and the widths of their texts, with the designed layout.
 * The checks return one sentence for each fault, so an empty list means success and a failing test
 * can print the reasons. Window positions are asked of the server on each call and compared in
 * root coordinates, so the windows should have come to rest first.
 */
#include "Design.h"
#include "XServer.h"
#include "XWindowManager.h"
#include "desktop/TitleBars.h"
#include "forms/TTimer.h"

#include <QFile>
#include <QTimer>
#include <algorithm>

namespace kt {

int markerWidth()
{
    return std::max(112, wm::TitleWidth());
}

QRect designedRegion()
{
    // QRect built from two points includes both, hence the - 1. With a marker width of 112 the
    // last pixel is 490, 360 and the region measures 274 x 109.
    return QRect(QPoint(217, 252), QPoint(379 + markerWidth() - 1, 334 + 27 - 1));
}

bool ticking(const TTimer *timer)
{
    // The timer's clock is its one QTimer child.
    const QTimer *clock = timer->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    // Ends the program, since a timer without the expected child would otherwise pass for a
    // stopped one.
    if (!clock)
        qFatal("%s has no clock of its own to look at", qPrintable(timer->objectName()));
    return timer->Interval() != 0 && clock->isActive();
}

QString rectText(const QRect &r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The control window's buttons in its client area, all at the top, 25 high.
static const QList<std::pair<QString, QRect>> controlButtons{
    {QStringLiteral("Markierungen"), QRect(0, 0, 75, 25)},
    {QStringLiteral("Vorschau"), QRect(72, 0, 65, 25)},
    {QStringLiteral("Timer"), QRect(136, 0, 41, 25)},
    {QStringLiteral("?"), QRect(174, 0, 29, 25)},
};

QStringList buttonsUnderInvisibleBorders(xcb_window_t control, const QList<xcb_window_t> &markers)
{
    const QRect client = xClient(control);
    const QList<xcb_window_t> stacking = xStacking();
    QStringList faults;
    for (xcb_window_t marker : markers) {
        const QRect frame = xFrameWindow(marker), outer = xOuter(marker);
        // Passes over markers without an invisible border, hidden ones and those below the control
        // window. A marker missing from the stacking list has index -1 and so counts as below a
        // listed control window.
        if (frame == outer || !xViewable(marker) || stacking.indexOf(marker) < stacking.indexOf(control))
            continue;
        for (const auto &[name, r] : controlButtons)
            if (frame.intersects(r.translated(client.topLeft()) & client))
                faults << QStringLiteral("\"%1\" lies under the frame %2 of a marker shown at %3, in front")
                              .arg(name, rectText(frame), rectText(outer));
    }
    return faults;
}

QStringList controlButtonFaults(xcb_window_t control, const QList<xcb_window_t> &markers)
{
    const auto &buttons = controlButtons;
    const QRect client = xClient(control);
    QList<xcb_window_t> stacking = xStacking();
    // i3 lists its clients there in the order they came, whatever their
    // stacking: the server's order of the frames is what takes the clicks.
    if (windowManagerName() == QLatin1String("i3")) {
        const QList<xcb_window_t> frames = xRootChildren();
        // The server lists the root's children from bottom to top, so after sorting a higher index
        // means further in front, as the comparison below expects.
        std::sort(stacking.begin(), stacking.end(), [&](xcb_window_t a, xcb_window_t b) {
            return frames.indexOf(xTopLevel(a)) < frames.indexOf(xTopLevel(b));
        });
    }
    QStringList faults;
    for (const auto &[name, r] : buttons) {
        const QRect onScreen = r.translated(client.topLeft());
        if (!client.contains(onScreen))
            faults << QStringLiteral("\"%1\" %2 reaches out of the client area %3")
                          .arg(name, rectText(onScreen), rectText(client));
        else if (!QRect(QPoint(0, 0), xScreenSize()).contains(onScreen))
            faults << QStringLiteral("\"%1\" %2 is off the screen").arg(name, rectText(onScreen));
        // What reaches out of the client area is reported above already; only the rest can be
        // covered.
        const QRect shown = onScreen & client;
        for (xcb_window_t marker : markers) {
            // Without a stacking list each marker counts as in front, so an overlap is reported
            // rather than missed.
            const bool above = stacking.isEmpty() || stacking.indexOf(marker) > stacking.indexOf(control);
            // The visible bounds are tested first and the whole frame only if they do not touch
            // the button, so a marker gives one fault per button at most.
            if (above && xViewable(marker) && xOuter(marker).intersects(shown))
                faults << QStringLiteral("\"%1\" %2 lies under a marker at %3")
                              .arg(name, rectText(onScreen), rectText(xOuter(marker)));
            // the frame takes clicks beyond what it shows: an invisible border to resize by
            else if (above && xViewable(marker) && xFrameWindow(marker).intersects(shown))
                faults << QStringLiteral("\"%1\" %2 lies under the invisible border of a marker's frame %3")
                              .arg(name, rectText(onScreen), rectText(xFrameWindow(marker)));
        }
    }
    return faults;
}

QList<Label> labelsReported(const QString &file)
{
    QList<Label> labels;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return labels;
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(QLatin1Char('\t'));
        // Lines with more or fewer than five fields are dropped; a width or room that is no number
        // reads as 0.
        if (parts.size() == 5)
            labels.append({parts[0], parts[1], parts[2], parts[3].toInt(), parts[4].toInt()});
    }
    return labels;
}

QStringList labelsCut(const QList<Label> &labels)
{
    QStringList cut;
    // A text that fills its room exactly still fits: 65 px in 65 px passes, 66 px is listed.
    for (const Label &l : labels)
        if (l.width > l.room)
            cut << QStringLiteral("%1: %2 \"%3\" %4 px in %5 px").arg(l.window, l.kind, l.text).arg(l.width).arg(l.room);
    cut.removeDuplicates();
    return cut;
}

} // namespace kt
