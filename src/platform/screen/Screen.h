#pragma once
// The primary screen: its size in pixels, read afresh at each use; the whole
// desktop across all monitors; and the pixel format of the display, which
// every new bitmap takes once it is told (UseScreenFormatForNewBitmaps).
#include <QImage>
#include <QList>
#include <QRgb>

class TScreen {
public:
    int Width() const;
    int Height() const;
    // The whole desktop, every monitor: the root window's size, read afresh.
    int DesktopWidth() const;
    int DesktopHeight() const;
    // The union of the monitors in root coordinates; the root window where
    // no monitor is known.
    QRect Monitors() const;
    // Format_RGB32 on a depth 24/32 display, RGB30 (10 bits a channel) on depth 30,
    // RGB16 (5-6-5) on depth 16, RGB555 on depth 15, Indexed8 on a palette display;
    // RGB32 when there is no display.
    QImage::Format PixelFormat() const;
    // The display's colormap on a palette display (at most 256 entries), else empty.
    QList<QRgb> SystemPalette() const;
};

extern TScreen *Screen;

// Makes the display's format, and its palette, that of every new bitmap (see
// TBitmap::SetNewFormat): once at start-up, by the application object or by
// a program that makes bitmaps without one.
void UseScreenFormatForNewBitmaps();
