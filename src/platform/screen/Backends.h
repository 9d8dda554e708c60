#pragma once
// The ways to the screen, one class each in a file of its own; only the
// chooser (TScreenDC::Get) names them.
#include "screen/TScreenDC.h"

namespace screen {

// The root window of the X server; null without an X display.
std::unique_ptr<TScreenDC> X11Backend();
// A wlroots compositor's screencopy; null where the compositor offers none.
std::unique_ptr<TScreenDC> ScreencopyBackend();
// KWin's own screenshots; null where KWin offers none or does not let this
// program have them.
std::unique_ptr<TScreenDC> KWinBackend();
// The desktop portal's screenshots.
std::unique_ptr<TScreenDC> PortalBackend();
// No way to the screen: every capture throws the reason.
std::unique_ptr<TScreenDC> NullBackend(const QString &reason);

} // namespace screen
