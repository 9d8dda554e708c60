/*
 * Translates between display properties, image formats and row sizes by walking the table Kinds
 * from the top, where the first match wins. A new format therefore needs a row there, placed after
 * the usual one of its depth.
 */
#include "base/PixelFormats.h"

#include <algorithm>

namespace pixels {
namespace {

struct Kind {
    QImage::Format format;
    int depth; // as the X server names it
    int bitsPerPixel;
};

// The first row of a depth is what a display of that depth usually has.
constexpr Kind Kinds[] = {
    {QImage::Format_RGB32, 24, 32},   {QImage::Format_RGB32, 32, 32},  {QImage::Format_RGB30, 30, 32},
    {QImage::Format_BGR888, 24, 24},  {QImage::Format_RGB16, 16, 16},  {QImage::Format_RGB555, 15, 16},
    {QImage::Format_Indexed8, 8, 8},
};

} // namespace

int BitsPerPixel(QImage::Format format)
{
    for (const Kind &k : Kinds)
        if (k.format == format)
            return k.bitsPerPixel;
    return 0;
}

QImage::Format ForDisplay(int depth, int bitsPerPixel)
{
    // Depth 24 with bitsPerPixel 0 meets the RGB32 row first; 24 with 24 passes over it and gives
    // BGR888.
    for (const Kind &k : Kinds)
        if (k.depth == depth && (bitsPerPixel == 0 || k.bitsPerPixel == bitsPerPixel))
            return k.format;
    return QImage::Format_Invalid;
}

qint64 BytesPerLine(qint64 width, QImage::Format format)
{
    return (width * BitsPerPixel(format) + 31) / 32 * 4;
}

bool IndicesBelow(const uchar *rows, qsizetype bytesPerLine, int width, int height, int count)
{
    if (count >= 256)
        return true;
    for (int y = 0; y < height; ++y) {
        const uchar *row = rows + qsizetype(y) * bytesPerLine;
        // The search ends at width, because the padding after it holds no indices.
        if (width > 0 && *std::max_element(row, row + width) >= count)
            return false;
    }
    return true;
}

} // namespace pixels
