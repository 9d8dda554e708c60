// The BMP writer fed with any picture the clipboard's readers can produce (our
// exact form, PNG, BMP): the file, read by a reader written from the format
// alone, shows the same pixels; 16-bit pictures as 5-5-5 in files, as 5-6-5
// where the clipboard keeps them; 10-bit pictures at 8 bits a channel.
// The PNG file a save writes of the same picture, read back by Qt's reader,
// shows the same pixels too (10-bit ones at 16 bits a channel). And the input's
// bytes themselves, as rows of a length they give, go through the PNG's
// compressor and come back whole from zlib.
#include "BmpReader.h"
#include "files/BmpWriter.h"
#include "files/Deflate.h"
#include "files/PngWriter.h"
#include "clipboard/ClipboardPicture.h"
#include "base/Exceptions.h"
#include "FuzzSupport.h"
#include "Screens.h"

#include <algorithm>
#include <vector>
#include <zlib.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::Start(argc, argv);
    return 0;
}

namespace {

// The compressor on any bytes: rows of 1 to 65536 bytes (past the window
// too), handed over in pieces of a size the data gives, as one stream or two
// joined.
void roundTrip(const uint8_t *data, size_t size)
{
    if (size < 3)
        return;
    const qsizetype rowBytes = 1 + (data[0] | data[1] << 8);
    const qsizetype piece = 1 + (data[2] % 16) * 4099;
    const bool joined = data[2] & 0x80;
    data += 3;
    size -= 3;
    std::vector<uchar> deflated;
    const auto compress = [&](const uint8_t *bytes, size_t n, bool final) {
        ScreenDeflate deflate(rowBytes);
        for (size_t at = 0; at < n; at += size_t(piece)) {
            const size_t count = std::min(size_t(piece), n - at);
            std::memcpy(deflate.reserve(qsizetype(count)), bytes + at, count);
            deflate.commit(qsizetype(count));
        }
        deflate.finish(final);
        deflated.insert(deflated.end(), deflate.output().begin(), deflate.output().end());
    };
    if (joined) {
        compress(data, size / 2, false);
        compress(data + size / 2, size - size / 2, true);
    } else {
        compress(data, size, true);
    }
    std::vector<uchar> back(size + 1);
    z_stream z{};
    FUZZ_CHECK(inflateInit2(&z, -15) == Z_OK, "no zlib");
    z.next_in = deflated.data();
    z.avail_in = uInt(deflated.size());
    z.next_out = back.data();
    z.avail_out = uInt(back.size());
    const int result = inflate(&z, Z_FINISH);
    const size_t got = back.size() - z.avail_out;
    inflateEnd(&z);
    FUZZ_CHECK(result == Z_STREAM_END && z.avail_in == 0, "zlib: %d, %s", result, z.msg ? z.msg : "");
    FUZZ_CHECK(got == size && std::memcmp(back.data(), data, size) == 0, "%zu of %zu bytes came back", got, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    roundTrip(data, size);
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
