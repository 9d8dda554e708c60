// Our exact clipboard form (application/x-kachelfang-bitmap) as "Ursprüngliches
// Bild" reads it from whichever program offers it: refused with one of our
// errors, or a sound picture that the program can hold, draw and hand on
// unchanged through its own form.
#include "clipboard/ClipboardPicture.h"
#include "base/Exceptions.h"
#include "FuzzSupport.h"

#include <QPainter>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::Start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QImage image;
    try {
        image = clip::DecodeExact(bytes);
    } catch (const Exception &e) {
        FUZZ_CHECK(e.Message() == clip::InvalidPicture || e.Message() == msg::OutOfResources, "%s", e.what());
        return 0;
    }
    fuzz::CheckConsistent(image);

    // As the preview takes and shows it.
    TBitmap bitmap;
    bitmap.setImage(image);
    FUZZ_CHECK(bitmap.Format() == image.format() && bitmap.Palette() == image.colorTable(), "the bitmap changed it");
    QImage window(std::min(image.width(), 64), std::min(image.height(), 64), QImage::Format_RGB32);
    QPainter(&window).drawImage(QPoint(0, 0), bitmap.Image(), window.rect());

    // Handed on in our form, the same picture comes back.
    const QImage back = clip::DecodeExact(fuzz::ExactForm(bitmap.Image()));
    FUZZ_CHECK(fuzz::SamePicture(back, image), "the round trip changed it");
    return 0;
}
