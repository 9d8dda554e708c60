// The one place that knows the ways to the screen and picks one by what the
// session offers, or by KACHELFANG_SCREEN for tests and for a desktop that
// tells the wrong story about itself.
#include "base/Exceptions.h"
#include "base/X11.h"
#include "base/Xcb.h"
#include "screen/Backends.h"

#include <QByteArray>
#include <xcb/randr.h>

namespace {

// Newer XWayland servers offer an extension of that name. Older ones do not,
// and name their outputs XWAYLAND0, XWAYLAND1, …; newer ones name them after
// the compositor's (HEADLESS-1, Meta-0, Virtual-0). The outputs, not the
// monitors that Qt calls screens: a monitor may be given any name.
bool askXWayland()
{
    xcb_connection_t *c = x11::connection();
    xcb_screen_t *screen = x11::screen();
    if (!c || !screen)
        return false;
    static constexpr char name[] = "XWAYLAND";
    const xcb::Reply<xcb_query_extension_reply_t> extension(
        xcb_query_extension_reply(c, xcb_query_extension(c, sizeof name - 1, name), nullptr));
    if (extension && extension->present)
        return true;
    const xcb::Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr));
    if (!resources)
        return false;
    const xcb_randr_output_t *outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        const xcb::Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
        if (!info)
            continue;
        const QByteArray output(reinterpret_cast<const char *>(xcb_randr_get_output_info_name(info.get())),
                                xcb_randr_get_output_info_name_length(info.get()));
        if (output.startsWith(name))
            return true;
    }
    return false;
}

// The server stays what it is for as long as the program runs.
bool onXWayland()
{
    static const bool answer = askXWayland();
    return answer;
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
    if (named == QLatin1String("kwin")) {
        if (std::unique_ptr<TScreenDC> kwin = screen::KWinBackend())
            return kwin;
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
    // KWin lets only an installed Kachelfang have its screenshots; a build
    // run from its folder gets the portal's.
    if (std::unique_ptr<TScreenDC> kwin = screen::KWinBackend())
        return kwin;
    return screen::PortalBackend();
}
