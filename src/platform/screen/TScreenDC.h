#pragma once
// The screen as a source of pixels. On an X server it is the root window, read
// with MIT-SHM where the server offers it and with plain GetImage otherwise.
// Under a Wayland compositor, where XWayland's root window shows only X11
// windows, the compositor itself is asked: through wlroots' screencopy where it
// offers that, else through the desktop portal.
#include "bitmap/TBitmap.h"

#include <QList>
#include <QRgb>
#include <memory>

class TScreenDC {
public:
    // The way to the screen on this desktop; null when there is no X display.
    static std::unique_ptr<TScreenDC> Get();
    // Each way on its own, for tests and benchmarks; null where it is missing.
    static std::unique_ptr<TScreenDC> X11();
    static std::unique_ptr<TScreenDC> Screencopy();
    static std::unique_ptr<TScreenDC> Portal();
    virtual ~TScreenDC() = default;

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
