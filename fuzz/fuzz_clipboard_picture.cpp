// Another program's PNG or BMP on the clipboard, through exactly what
// "Ursprüngliches Bild" does with it: the decoder its target names, our size
// and allocation limits, the conversion to the screen's format. Refused with
// one of our errors, or a sound picture of the screen's format that goes
// through our own form unchanged.
#include "clipboard/ClipboardPicture.h"
#include "base/Exceptions.h"
#include "FuzzSupport.h"
#include "Screens.h"

#include <QPainter>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::Start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray format = bytes.startsWith("BM") ? "bmp" : "png";
    const clip::ScreenFormat screen = fuzz::ScreenFor(size);
    QImage image;
    try {
        image = clip::DecodeForeign(bytes, format, screen);
    } catch (const Exception &e) {
        FUZZ_CHECK(e.Message() == clip::InvalidPicture || e.Message() == msg::OutOfResources, "%s", e.what());
        return 0;
    }
    fuzz::CheckConsistent(image);
    FUZZ_CHECK(image.format() == screen.format, "format %d on a screen of %d", int(image.format()),
               int(screen.format));

    TBitmap bitmap;
    bitmap.setImage(image);
    QImage window(std::min(image.width(), 64), std::min(image.height(), 64), QImage::Format_RGB32);
    QPainter(&window).drawImage(QPoint(0, 0), bitmap.Image(), window.rect());

    const QImage back = clip::DecodeExact(fuzz::ExactForm(bitmap.Image()));
    FUZZ_CHECK(fuzz::SamePicture(back, image), "the round trip through our form changed it");
    return 0;
}
