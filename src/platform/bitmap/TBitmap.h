#pragma once
// A device-dependent bitmap: pixels in the screen's own format (32 bits per pixel
// on a depth-24/32 display, 32 with 10 bits a channel on depth 30, 16 on depth 16
// or 15, 8 with a palette of at most 256 entries on a palette display). It can be
// empty, without pixels. Copies share their pixels until one of them changes
// (QImage's implicit sharing). The bitmap does not ask the screen: whoever knows
// the screen tells it the format once, at start-up (SetNewFormat).
#include <QImage>
#include <QList>

class TBitmap {
public:
    TBitmap() = default;

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // A positive width and height give pixels of the new bitmaps' format, white at first;
    // the part that both sizes share keeps its pixels. Too large for the memory
    // at hand: Exception "Systemressourcen erschöpft.". Negative: Exception.
    void setWidth(int width) { setSize(width, m_height); }
    void setHeight(int height) { setSize(m_width, height); }
    void setSize(int width, int height);
    bool Empty() const { return m_width <= 0 || m_height <= 0; }

    int BitsPerPixel() const;
    QImage::Format Format() const { return Empty() ? QImage::Format_Invalid : m_format; }
    bool HasPalette() const { return !Palette().isEmpty(); }
    QList<QRgb> Palette() const;
    // A palette bitmap takes the entries as its own; other bitmaps ignore them.
    void setPalette(const QList<QRgb> &palette);

    // Takes over the source's pixels, size and palette.
    void Assign(const TBitmap &source);

    // The pixels; null when empty. Formats: RGB32, RGB30, BGR888, RGB16, RGB555, Indexed8.
    // A freshly sized bitmap gets its white pixels only when they are first asked
    // for, so that a bitmap about to be filled costs no allocation of its own.
    const QImage &Image() const;
    QImage &Image();
    // Takes over an image as this bitmap's pixels; other formats are converted to
    // the new bitmaps' format.
    void setImage(QImage image);

    // The format that a bitmap takes when it is first given a size, and for
    // Indexed8 its palette: the screen's, set once at start-up by whoever
    // knows the screen (the application object). RGB32 until then.
    static void SetNewFormat(QImage::Format format, const QList<QRgb> &palette = {});
    static QImage::Format NewFormat();
    static QList<QRgb> NewPalette();

    // The longest side a bitmap may have: Qt's largest widget size
    // (QWIDGETSIZE_MAX), so that every picture can be shown.
    static constexpr int MaxSide = (1 << 24) - 1;

    // The largest pixel store we attempt: half of the memory available now.
    static qint64 MaxBytes();
    // Lowers the bound (0: back to half the available memory), to try out
    // running short of memory.
    static void SetMaxBytes(qint64 bytes);

private:
    void materialize() const;

    int m_width = 0;
    int m_height = 0;
    QImage::Format m_format = QImage::Format_RGB32;
    QList<QRgb> m_palette;       // of a bitmap whose pixels are still to come
    mutable QImage m_image;      // null while empty or still to be made white
};

// Throws when a pixel store of this size cannot be had.
void CheckImageSize(int width, int height, QImage::Format format);

// Draws the whole source stretched onto the whole target without smoothing
// (see StretchAnd); a source of another format is converted first. An empty
// source or target draws nothing.
void StretchDraw(const TBitmap &source, TBitmap &target);

// Pixels of the given format, or a null image; throws when memory is short.
QImage AllocateImage(int width, int height, QImage::Format format, const QList<QRgb> &palette = {});
// The white of a format (for a palette: the entry nearest to white).
uint WhitePixel(QImage::Format format, const QList<QRgb> &palette);
