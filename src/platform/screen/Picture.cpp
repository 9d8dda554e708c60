/*
 * Brings grabbed pictures into the shape a bitmap can hold. Physical turns a logical rectangle
 * into device pixels, Put converts a picture to the bitmap's format and then hands it over or
 * copies its rows, and OnBlack sets a part on a black ground. Both copy through blit, which moves
 * raw bytes, so formats must agree first: Put converts, OnBlack leaves that to its caller.
 */
#include "screen/Picture.h"
#include "base/Exceptions.h"
#include "screen/Screen.h"

#include <cmath>
#include <cstring>

namespace screen {
namespace {

// Copies the source into the target at (dx, dy), cut to the target; both have
// the same format.
void blit(QImage &target, const QImage &source, int dx, int dy)
{
    const int rows = qMin(source.height(), target.height() - dy);
    const int columns = qMin(source.width(), target.width() - dx);
    // Only the right and bottom edges are cut; a negative offset copies nothing at all.
    if (rows <= 0 || columns <= 0 || dx < 0 || dy < 0)
        return;
    const size_t bytes = size_t(qint64(columns) * source.depth() / 8);
    const qsizetype offset = qsizetype(dx) * source.depth() / 8;
    for (int row = 0; row < rows; ++row)
        std::memcpy(target.scanLine(dy + row) + offset, source.constScanLine(row), bytes);
}

} // namespace

QRect Physical(const QRect &logical, qreal scale)
{
    const auto edge = [scale](qint64 v) { return int(std::lround(v * scale)); };
    const int left = edge(logical.x()), top = edge(logical.y());
    // At scale 1.25 a one-pixel-wide rectangle at x 1 runs from 1 (1.25) to 3 (2.5), and its
    // neighbour at 2 starts at 3.
    return QRect(left, top, qMax(1, edge(qint64(logical.x()) + logical.width()) - left),
                 qMax(1, edge(qint64(logical.y()) + logical.height()) - top));
}

void Put(TBitmap &bitmap, QImage picture, QSize rectangle, const std::function<QList<QRgb>()> &displayColors)
{
    if (picture.isNull())
        throw Exception(msg::OutOfResources);
    const QImage::Format format = bitmap.Empty() ? Screen->PixelFormat() : bitmap.Format();
    const auto colors = [&] { return displayColors ? displayColors() : QList<QRgb>(); };
    // X11 sends a palette display's pixels as bare indices.
    if (picture.format() == QImage::Format_Indexed8 && picture.colorTable().isEmpty()
        && (picture.format() != format || bitmap.Empty()))
        picture.setColorTable(colors());
    QList<QRgb> palette;
    if (format == QImage::Format_Indexed8)
        palette = !bitmap.Empty()                                  ? bitmap.Palette()
                  : picture.format() == QImage::Format_Indexed8 ? picture.colorTable()
                                                                 : colors();
    if (picture.format() != format) {
        // (in place where Qt can, as from ARGB32 to RGB32)
        picture = format == QImage::Format_Indexed8 ? picture.convertToFormat(format, palette, Qt::ThresholdDither)
                                                    : std::move(picture).convertToFormat(format);
        if (picture.isNull())
            throw Exception(msg::OutOfResources);
    }
    // A picture that was Indexed8 already skipped the conversion: its indices stay, only their
    // table changes.
    if (format == QImage::Format_Indexed8)
        picture.setColorTable(palette);
    const QSize size(bitmap.Width(), bitmap.Height());
    // At scale 2 a 100x50 rectangle gives a 200x100 picture: a 100x50 bitmap grows to that, and a
    // 200x100 one matches on the next capture.
    if (bitmap.Empty() || size == rectangle || size == picture.size())
        bitmap.setImage(std::move(picture));
    else
        blit(bitmap.Image(), picture, 0, 0);
}

QImage OnBlack(QSize size, QImage::Format format, const QImage &part, QPoint at)
{
    QImage image = AllocateImage(size.width(), size.height(), format);
    // Has to come before blit, or it would wipe the part.
    image.fill(0);
    blit(image, part, at.x(), at.y());
    return image;
}

} // namespace screen
