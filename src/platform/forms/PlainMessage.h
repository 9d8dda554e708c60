#pragma once
// A message in a window that the X server draws by itself: its core text
// drawing and a fixed font, no Qt. For a display Qt cannot paint on (a palette
// of 8 bits per pixel), so that a user who started the program from a menu
// still learns why it does not come up.
#include <QString>

// Shows the text (Latin-1; lines break at \n and between words) in a window
// with that title, centred on the screen, and an "OK" button. Returns when the
// user closes it: the button, Enter, Escape, Space, or the window manager's
// close. False when the X server cannot show it.
bool ShowPlainMessage(const QString &title, const QString &text);
