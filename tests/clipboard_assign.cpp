// A program that puts a picture on the clipboard and ends at once, as ours does
// on "Bild in die Zwischenablage und beenden": the picture comes on stdin in
// our exact clipboard form; no input empties the clipboard.
#include "forms/Application.h"
#include "clipboard/Clipboard.h"
#include "clipboard/ClipboardWire.h"
#include "base/Exceptions.h"

#include <QFile>
#include <cstdio>

int main(int argc, char **argv)
{
    TApplication application(argc, argv);
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    const QByteArray form = in.readAll();
    QImage image;
    if (!form.isEmpty() && !wire::Decode(form, image)) {
        std::fprintf(stderr, "clipboard_assign: not a picture in our form\n");
        return 2;
    }
    TBitmap bitmap;
    bitmap.setImage(image);
    try {
        Clipboard()->Assign(bitmap);
    } catch (const Exception &e) {
        std::fprintf(stderr, "clipboard_assign: %s\n", e.what());
        return 1;
    }
    return 0;
}
