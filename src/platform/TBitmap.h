#pragma once
// A device-dependent bitmap: pixels in the screen's own format (32 bits per pixel
// on a depth-24/32 display, 16 on depth 16 or 15, 8 with a palette of at most 256
// entries on a palette display). It can be empty, without pixels. Copies share
// their pixels until one of them changes (QImage's implicit sharing).
#include <QImage>
#include <QList>

class TBitmap {
public:
    TBitmap() = default;

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // A positive width and height give screen-compatible pixels, white at first;
    // the part that both sizes share keeps its pixels. Too large for the memory
    // at hand: Exception "Systemressourcen erschöpft.". Negative: Exception.
    void setWidth(int width) { setSize(width, m_height); }
    void setHeight(int height) { setSize(m_width, height); }
    void setSize(int width, int height);
    bool Empty() const { return m_image.isNull(); }

    int BitsPerPixel() const { return Empty() ? 0 : m_image.depth(); }
    bool HasPalette() const { return !Palette().isEmpty(); }
    QList<QRgb> Palette() const;

    // Takes over the source's pixels, size and palette.
    void Assign(const TBitmap &source);

    // The pixels; null when empty. Formats: RGB32, BGR888, RGB16, RGB555, Indexed8.
    const QImage &Image() const { return m_image; }
    QImage &Image() { return m_image; }
    // Takes over an image as this bitmap's pixels; other formats are converted to
    // the screen's.
    void setImage(QImage image);

    // The largest pixel store we attempt: half of the memory available now.
    static qint64 MaxBytes();

private:
    int m_width = 0;
    int m_height = 0;
    QImage m_image;
};

// Pixels of the given format, or a null image; throws when memory is short.
QImage AllocateImage(int width, int height, QImage::Format format, const QList<QRgb> &palette = {});
// The white of a format (for a palette: the entry nearest to white).
uint WhitePixel(QImage::Format format, const QList<QRgb> &palette);
