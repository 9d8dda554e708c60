// A program that puts a picture on the clipboard and ends at once, as ours does
// on "Bild in die Zwischenablage und beenden": the picture comes on stdin in
// our exact clipboard form; no input empties the clipboard. It catches SIGCHLD,
// as a program does that runs others through Qt (QProcess): the end of a
// child interrupts what it waits in.
#include "forms/Application.h"
#include "clipboard/Clipboard.h"
#include "clipboard/ClipboardWire.h"
#include "base/Exceptions.h"

#include <QFile>
#include <csignal>
#include <cstdio>

namespace {
void childEnded(int)
{
}
} // namespace

int main(int argc, char **argv)
{
    struct sigaction onChild = {};
    onChild.sa_handler = childEnded;
    onChild.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&onChild.sa_mask);
    sigaction(SIGCHLD, &onChild, nullptr);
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
