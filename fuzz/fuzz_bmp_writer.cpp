// The BMP writer fed with any picture the clipboard's readers can produce (our
// exact form, PNG, BMP): the file, read by a reader written from the format
// alone, shows the same pixels; 16-bit pictures as 5-5-5 in files, as 5-6-5
// where the clipboard keeps them; 10-bit pictures at 8 bits a channel.
// The PNG file a save writes of the same picture, read back by Qt's reader,
// shows the same pixels too (10-bit ones at 16 bits a channel).
#include "BmpReader.h"
#include "files/BmpWriter.h"
#include "files/PngWriter.h"
#include "clipboard/ClipboardPicture.h"
#include "base/Exceptions.h"
#include "FuzzSupport.h"
#include "Screens.h"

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
        if (bytes.startsWith("KFB1"))
            image = clip::DecodeExact(bytes);
        else
            image = clip::DecodeForeign(bytes, bytes.startsWith("BM") ? "bmp" : "png", fuzz::ScreenFor(size));
    } catch (const Exception &) {
        return 0; // the readers' own fuzzers look at their errors
    }
    TBitmap bitmap;
    bitmap.setImage(image);
    for (const Bmp16 sixteen : {Bmp16::Rgb555, Bmp16::Bitfields565}) {
        const QByteArray file = EncodeBmp(bitmap.Image(), sixteen);
        const QString differs = fuzz::CompareBmp(image, file, sixteen == Bmp16::Bitfields565);
        FUZZ_CHECK(differs.isEmpty(), "%s", qPrintable(differs));
    }
    // Decoded at 4 bytes a pixel (8 for 10-bit pictures), it must fit our limit.
    const bool ten = image.format() == QImage::Format_RGB30;
    if (qint64(image.width()) * image.height() * (ten ? 8 : 4) > FuzzMaxBytes)
        return 0;
    const QByteArray png = EncodePng(image);
    FUZZ_CHECK(!png.isEmpty(), "no PNG");
    const clip::ScreenFormat screen{image.format(), image.colorTable()};
    FUZZ_CHECK(fuzz::SamePicture(clip::DecodeForeign(png, "png", screen), image), "the PNG file differs");
    return 0;
}
