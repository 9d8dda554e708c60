#pragma once
// The screen as the desktop portal hands it over, the way to the screen on
// GNOME and KDE Plasma under Wayland: what the backend asks of the portal.
#include <QImage>
#include <QString>

namespace portal {

// The picture of the whole desktop, for a capture. Throws Exception with what
// failed and how to mend it, where that can be found out; where the program
// can mend it itself once the user agrees, the exception carries the remedy.
QImage Desktop(int timeoutMs);

// At start-up, while the window is in front and has the focus: asks the
// portal once, without waiting, unless the desktop has stored an answer for
// screenshots already. A desktop that wants the user's permission asks now,
// with that window as the question's parent; the picture is thrown away.
void Prepare(const QString &parentWindow);

} // namespace portal
