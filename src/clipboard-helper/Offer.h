#pragma once
// The parts of the clipboard helper that work on what it is handed: taking the
// picture from the program, and the formats it serves of it. Apart from the
// process and the X selection, so that the fuzzers run them as they are.
#include "clipboard/ClipboardWire.h"

#include <QByteArray>
#include <cstring>
#include <xcb/xcb.h>

namespace helper {

// The picture in our exact form from a stream. The header says how much
// follows, and that goes straight into memory from allocate(size) (null when
// none is to be had); then the whole form is checked (wire::Decode).
// read(out, size) fills exactly size bytes or returns false. False when the
// stream breaks off or the form is not sound; null rows for the empty
// picture.
template <class Read, class Allocate>
bool Receive(Read &&read, Allocate &&allocate, QByteArray &form, pixels::Rows &image)
{
    char header[wire::HeaderSize];
    if (!read(header, qint64(sizeof header)))
        return false;
    const qint64 total = wire::TotalSize(header);
    char *memory = total < 0 ? nullptr : allocate(total);
    if (!memory)
        return false;
    std::memcpy(memory, header, sizeof header);
    if (!read(memory + sizeof header, total - qint64(sizeof header)))
        return false;
    form = QByteArray::fromRawData(memory, qsizetype(total));
    return wire::Decode(form, image);
}

// The formats of one picture, each made when first asked for and then kept.
// Rows, not a QImage: the helper needs nothing of Qt's GUI library.
struct Offer {
    QByteArray form;
    pixels::Rows image;
    QByteArray png, bmp;
    xcb_atom_t pngAtom = 0, bmpAtom = 0, exactAtom = 0;

    // The data of a target; false for a target it cannot give.
    bool convert(xcb_atom_t target, QByteArray &data, xcb_atom_t &type);
};

} // namespace helper
