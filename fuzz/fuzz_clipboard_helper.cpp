// The clipboard helper taking a picture in our exact form from its channel, as
// the program hands it over (in pieces of any size, possibly cut short), and
// the formats it then serves: the same picture in our form, as PNG and as BMP
// (a 10-bit picture at 16 bits a channel in the PNG, at 8 in the BMP).
#include "BmpReader.h"
#include "clipboard/ClipboardPicture.h"
#include "base/Exceptions.h"
#include "FuzzSupport.h"
#include "Offer.h"

#include <memory>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::Start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The channel gives what it has in pieces whose sizes follow from the data.
    size_t at = 0;
    const auto read = [&](char *out, qint64 wanted) {
        while (wanted > 0) {
            if (at >= size)
                return false;
            const size_t piece = std::min<size_t>({size_t(wanted), size - at, 1 + (data[at] % 7) * 97u});
            std::memcpy(out, data + at, piece);
            at += piece;
            out += piece;
            wanted -= qint64(piece);
        }
        return true;
    };
    std::unique_ptr<char[]> memory;
    const auto allocate = [&](qint64 bytes) -> char * {
        if (bytes > FuzzMaxBytes + 2048)
            return nullptr; // as a helper would find no memory
        memory.reset(new char[size_t(bytes)]);
        return memory.get();
    };
    helper::Offer offer;
    if (!helper::Receive(read, allocate, offer.form, offer.image) || offer.image.isNull())
        return 0;
    const QImage image = pixels::ImageOf(offer.image);
    FUZZ_CHECK(!image.isNull(), "the picture taken is none that Qt holds");
    fuzz::CheckConsistent(image);

    offer.pngAtom = 1;
    offer.bmpAtom = 2;
    offer.exactAtom = 3;
    xcb_atom_t type = 0;
    QByteArray served;
    FUZZ_CHECK(offer.convert(offer.exactAtom, served, type), "no exact form");
    FUZZ_CHECK(fuzz::SamePicture(clip::DecodeExact(served), image), "the exact form served differs");

    // Read back as another program's picture on a screen of the picture's own
    // format; decoded at 4 bytes a pixel (8 for the 16-bit channels of a 10-bit
    // picture), it must fit our limit.
    const bool ten = image.format() == QImage::Format_RGB30;
    if (qint64(image.width()) * image.height() * (ten ? 8 : 4) > FuzzMaxBytes)
        return 0;
    const clip::ScreenFormat screen{image.format(), image.colorTable()};
    FUZZ_CHECK(offer.convert(offer.pngAtom, served, type), "no PNG");
    FUZZ_CHECK(fuzz::SamePicture(clip::DecodeForeign(served, "png", screen), image), "the PNG served differs");
    FUZZ_CHECK(offer.convert(offer.bmpAtom, served, type), "no BMP");
    const QString bmp = fuzz::CompareBmp(image, served, true);
    FUZZ_CHECK(bmp.isEmpty(), "the BMP served: %s", qPrintable(bmp));
    const QImage viaBmp = ten ? clip::DecodeForeign(served, "bmp", {QImage::Format_RGB32, {}})
                              : clip::DecodeForeign(served, "bmp", screen);
    FUZZ_CHECK(fuzz::SamePicture(viaBmp, ten ? fuzz::Narrowed(image) : image), "Qt reads the BMP otherwise");
    return 0;
}
