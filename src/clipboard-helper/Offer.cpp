/*
 * Answers a clipboard request by target atom, encoding PNG or BMP on first demand and keeping the
 * bytes for later requests.
 */
#include "Offer.h"
#include "files/BmpWriter.h"
#include "files/PngWriter.h"

namespace helper {

bool Offer::convert(xcb_atom_t target, QByteArray &data, xcb_atom_t &)
{
    try {
        if (target == exactAtom) {
            data = form;
        } else if (target == pngAtom) {
            if (png.isEmpty())
                png = EncodePng(image);
            data = png;
        } else if (target == bmpAtom) {
            if (bmp.isEmpty())
                bmp = EncodeBmp(image, Bmp16::Bitfields565);
            data = bmp;
        }
    } catch (...) { // out of memory: this target stays unavailable, the others served
        // A failed encoding leaves its cache empty, so the next request tries again.
        data.clear();
    }
    return !data.isEmpty();
}

} // namespace helper
