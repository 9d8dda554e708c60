/*
 * Computes a test picture whose red changes by 7 per column and green by 3 per row, modulo 256.
 */
#include "Pattern.h"

namespace kt {

QRgb patternColor(int x, int y)
{
    return qRgb((x * 7) & 0xFF, (y * 3) & 0xFF, (x / 4 + y) & 0xFF);
}

QImage pattern(QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            img.setPixel(x, y, patternColor(x, y));
    return img;
}

} // namespace kt
