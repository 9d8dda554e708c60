#pragma once
// The system clipboard (the X selection CLIPBOARD). What we put there stays
// available after the program has ended: a small helper process owns the
// selection and serves the picture until another program takes the clipboard.
#include "bitmap/TBitmap.h"

class TClipboard {
public:
    // Empties the clipboard and puts the bitmap on it, whole and at its depth,
    // for every program (image/png, image/bmp and our own exact form; only the
    // BMP of a 10-bit picture has 8 bits a channel, for readers that take no
    // more). An empty bitmap leaves the clipboard empty. Throws
    // Exception(msg::ClipboardOpen) when the clipboard cannot be taken.
    void Assign(const TBitmap &bitmap);
    // Reads the picture the clipboard offers now into the bitmap, at full size:
    // our exact form at its own depth and palette, any other picture in the
    // screen's format. The windows are repainted meanwhile; the user's input
    // waits. Throws Exception(msg::ClipboardOpen) when the clipboard's owner
    // has not given a picture within a few seconds (longer only for data that
    // keeps coming at speed), Exception(msg::ClipboardFormat) when it offers
    // no picture, and an Exception for a picture that is unsound or cannot be
    // held (see ClipboardPicture.h). The clipboard itself is not changed.
    void GetBitmap(TBitmap &target);
};

TClipboard *Clipboard();
