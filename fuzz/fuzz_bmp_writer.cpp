// The BMP writer fed with any picture the clipboard's readers can produce (our
// exact form, PNG, BMP): the file, read by a reader written from the format
// alone, shows the same pixels; 16-bit pictures as 5-5-5 in files, as 5-6-5
// where the clipboard keeps them; 10-bit pictures at 8 bits a channel.
#include "BmpReader.h"
#include "files/BmpWriter.h"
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
        const QByteArray file = EncodeBmp(bitmap, sixteen);
        const QString differs = fuzz::CompareBmp(image, file, sixteen == Bmp16::Bitfields565);
        FUZZ_CHECK(differs.isEmpty(), "%s", qPrintable(differs));
    }
    return 0;
}
