/*
 * Answers questions about the screen's size, monitors and pixel format from Qt and the X server.
 * TScreen holds no state and asks afresh at each call. The primary screen comes from Qt first and
 * X second, the whole desktop the other way round.
 */
#include "screen/Screen.h"
#include "base/PixelFormats.h"
#include "base/X11.h"
#include "bitmap/TBitmap.h"

#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>

namespace {
TScreen theScreen;

// Qt knows screens only under a QGuiApplication, hence the cast. With neither Qt nor X the QSize
// is invalid, and its width and height are -1.
QSize primarySize()
{
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        if (QScreen *primary = app->primaryScreen())
            return primary->geometry().size();
    if (xcb_screen_t *s = x11::screen())
        return {s->width_in_pixels, s->height_in_pixels};
    return {};
}

QSize desktopSize()
{
    xcb_connection_t *c = x11::connection();
    xcb_screen_t *s = x11::screen();
    if (!c || !s)
        return primarySize();
    // The set-up data does not follow a root window that RandR has resized.
    xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, s->root), nullptr);
    // The reply is null when the request fails, and then the set-up size serves. The caller frees
    // xcb replies; free accepts null.
    const QSize size = g ? QSize(g->width, g->height) : QSize(s->width_in_pixels, s->height_in_pixels);
    std::free(g);
    return size;
}

// The result points into the connection's set-up data: do not free it.
xcb_visualtype_t *rootVisual(xcb_screen_t *s)
{
    for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == s->root_visual)
                return v.data;
    return nullptr;
}

} // namespace

TScreen *Screen = &theScreen;

int TScreen::Width() const
{
    return primarySize().width();
}

int TScreen::Height() const
{
    return primarySize().height();
}

int TScreen::DesktopWidth() const
{
    return desktopSize().width();
}

int TScreen::DesktopHeight() const
{
    return desktopSize().height();
}

QRect TScreen::Monitors() const
{
    // A null rectangle adds nothing to a union: 1920x1080 at (0,0) and 1280x1024 at (1920,0) give
    // 3200x1080.
    QRect all;
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        for (const QScreen *screen : QGuiApplication::screens())
            all |= screen->geometry();
    return all.isEmpty() ? QRect(QPoint(0, 0), desktopSize()) : all;
}

QImage::Format TScreen::PixelFormat() const
{
    xcb_screen_t *s = x11::screen();
    if (!s)
        return QImage::Format_RGB32;
    // On a palette display (depth 8) the pixels are colormap indices.
    const QImage::Format format = pixels::ForDisplay(s->root_depth);
    return format == QImage::Format_Invalid ? QImage::Format_RGB32 : format;
}

QList<QRgb> TScreen::SystemPalette() const
{
    if (PixelFormat() != QImage::Format_Indexed8)
        return {};
    xcb_connection_t *c = x11::connection();
    xcb_screen_t *s = x11::screen();
    // PixelFormat says Indexed8 only where a screen exists, so s is not null here. An 8-bit index
    // reaches 256 colours at most, hence the bound.
    xcb_visualtype_t *visual = rootVisual(s);
    const int entries = qBound(1, visual ? int(visual->colormap_entries) : 256, 256);
    return x11::colormapColors(c, s->default_colormap, entries);
}

void UseScreenFormatForNewBitmaps()
{
    TBitmap::SetNewFormat(Screen->PixelFormat(), Screen->SystemPalette());
}
