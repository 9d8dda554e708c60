#pragma once
// The screens a foreign picture may be converted for, one picked by the
// input's length, so that a seed file is a plain PNG or BMP.
#include "clipboard/ClipboardPicture.h"

namespace fuzz {

inline clip::ScreenFormat ScreenFor(size_t inputSize)
{
    switch (inputSize % 5) {
    case 0:
        return {QImage::Format_RGB32, {}};
    case 1:
        return {QImage::Format_RGB16, {}};
    case 2:
        return {QImage::Format_RGB555, {}};
    case 3:
        return {QImage::Format_RGB30, {}};
    default: {
        // A colormap shorter than 256, as an 8-bit display may have.
        QList<QRgb> palette;
        for (int i = 0; i < 27; ++i)
            palette << qRgb(i % 3 * 127, i / 3 % 3 * 127, i / 9 * 127);
        palette << qRgb(192, 192, 192) << qRgb(64, 64, 64);
        return {QImage::Format_Indexed8, palette};
    }
    }
}

} // namespace fuzz
