// The one place that knows the ways to the screen and picks one by what the
// session offers, or by KACHELFANG_SCREEN for tests and for a desktop that
// tells the wrong story about itself.
#include "base/Exceptions.h"
#include "screen/Backends.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

bool onXWayland()
{
    // XWayland names its outputs XWAYLAND0, XWAYLAND1, …
    for (const QScreen *screen : QGuiApplication::screens())
        if (screen->name().startsWith(QLatin1String("XWAYLAND")))
            return true;
    return false;
}

} // namespace

std::unique_ptr<TScreenDC> TScreenDC::Get()
{
    std::unique_ptr<TScreenDC> x11 = screen::X11Backend();
    if (!x11)
        return nullptr;
    const QString asked = qEnvironmentVariable("KACHELFANG_SCREEN");
    const QString named = asked.trimmed().toLower();
    if (named == QLatin1String("x11"))
        return x11;
    if (named == QLatin1String("screencopy")) {
        if (std::unique_ptr<TScreenDC> direct = screen::ScreencopyBackend())
            return direct;
        return screen::NullBackend(msg::ScreenWayMissing.arg(asked));
    }
    if (named == QLatin1String("portal"))
        return screen::PortalBackend();
    if (!named.isEmpty())
        return screen::NullBackend(msg::ScreenWayUnknown.arg(asked));

    if (!onXWayland())
        return x11;
    if (std::unique_ptr<TScreenDC> direct = screen::ScreencopyBackend())
        return direct;
    return screen::PortalBackend();
}
