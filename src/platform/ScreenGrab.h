#pragma once
// The screen as a source of pixels: the X display's root window, read with
// MIT-SHM where the server offers it and with plain GetImage otherwise.
#include "TBitmap.h"

#include <QList>
#include <QRgb>
#include <memory>

class TScreenDC {
public:
    // Null when there is no X display to read.
    static std::unique_ptr<TScreenDC> Get();
    virtual ~TScreenDC() = default;

    // True on a palette display, whose pixels are colormap indices.
    virtual bool PaletteBased() const = 0;
    // The display's colormap, at most maxEntries entries.
    virtual QList<QRgb> SystemPaletteEntries(int maxEntries) const = 0;
    // Copies width x height screen pixels from (x, y) into the bitmap from its
    // (0, 0); the bitmap has that size already. Pixels outside the root window
    // come out black; an X error never ends the program. A bitmap with a palette
    // keeps it.
    virtual void CopyTo(TBitmap &bitmap, int x, int y, int width, int height) const = 0;
};
