#pragma once
// The screen as a source of pixels, whichever way this session offers to it:
// an X server's root window, a Wayland compositor asked directly (its
// screencopy, or KWin's own screenshots), or the desktop portal. Which way, only Get() knows.
#include "bitmap/TBitmap.h"

#include <QList>
#include <QRgb>
#include <QString>
#include <memory>

class TScreenDC {
public:
    // The way to the screen this session offers: the X server's root window,
    // except under XWayland, whose root window shows only X11 windows; there
    // the compositor's screencopy where it offers that, else KWin's own
    // screenshots where KWin lets us have them, else the desktop portal.
    // KACHELFANG_SCREEN=x11|screencopy|kwin|portal picks one instead. Null
    // when there is no X display.
    static std::unique_ptr<TScreenDC> Get();
    virtual ~TScreenDC() = default;

    // Why this way cannot reach the screen, for the user; empty when it can.
    virtual QString Unavailable() const { return {}; }

    // Gets ready for the first capture while a window of ours is in front and
    // has the focus (parentWindow is its portal handle, "x11:<hex id>"): a
    // desktop that wants the user's permission for screenshots asks now, and
    // only if the question is still open. Returns at once.
    virtual void Prepare(const QString &parentWindow) { Q_UNUSED(parentWindow); }

    // True on a palette display, whose pixels are colormap indices.
    virtual bool PaletteBased() const = 0;
    // The display's colormap, at most maxEntries entries.
    virtual QList<QRgb> SystemPaletteEntries(int maxEntries) const = 0;
    // Copies width x height screen pixels from (x, y) into the bitmap from its
    // (0, 0); the bitmap has that size already. Pixels outside the screen come
    // out black; an X error never ends the program. A bitmap with a palette
    // keeps it.
    // A compositor that scales its outputs (scale 2, or 1.5) shows X windows
    // and their coordinates in logical pixels but has more physical pixels:
    // the bitmap then takes the physical pixels of the rectangle, so at scale 2
    // it is twice as wide and high. Throws Exception with the reason when the
    // compositor or its portal gives no picture (no portal, permission refused).
    virtual void CopyTo(TBitmap &bitmap, int x, int y, int width, int height) const = 0;
};
