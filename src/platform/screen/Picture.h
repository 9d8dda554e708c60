#pragma once
// What every way to the screen shares once it has its pixels: the one rule
// for how a rectangle of the layout maps onto physical pixels, and the one way
// a grabbed picture goes into a bitmap.
#include "bitmap/TBitmap.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QRgb>
#include <functional>

namespace screen {

// The physical pixels of a rectangle in logical pixels at this scale: each
// edge scaled and rounded on its own, so that neighbouring rectangles meet
// exactly; at least one pixel each way.
QRect Physical(const QRect &logical, qreal scale);

// Hands the picture of a width x height rectangle to the bitmap, in the
// bitmap's format (a new bitmap takes the display's) and with its palette; the
// display's colours, asked for only where needed, read a palette picture and
// are a new bitmap's palette. A bitmap
// that is new or has the rectangle's size takes the picture whole, so on a
// scaled output it gets the physical pixels (twice as wide and high at scale
// 2), without a copy where the formats agree. A bitmap of another size gets
// the picture at its top-left corner and keeps the rest. Throws Exception
// "Systemressourcen erschöpft." when memory is short.
void Put(TBitmap &bitmap, QImage picture, QSize rectangle,
         const std::function<QList<QRgb>()> &displayColors = {});

// A black picture of the size and format, with the part drawn at (x, y);
// both pictures of that format.
QImage OnBlack(QSize size, QImage::Format format, const QImage &part, QPoint at);

} // namespace screen
