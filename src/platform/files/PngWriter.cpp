#include "files/PngWriter.h"
#include "files/Deflate.h"

#include <QtEndian>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// No filter and a compressor made for screens (Deflate.h) suit the flat areas,
// sharp edges and repeated glyphs of screen contents best, in both time and
// size. Horizontal stripes are compressed side by side, each ending on a byte
// boundary, and joined into one zlib stream, as parallel gzip does.

void putChunk(QByteArray &out, const char *type, const QByteArray &data)
{
    char head[8];
    qToBigEndian(quint32(data.size()), head);
    std::memcpy(head + 4, type, 4);
    out.append(head, 8);
    out.append(data);
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    crc = crc32_z(crc, reinterpret_cast<const Bytef *>(data.constData()), size_t(data.size()));
    char tail[4];
    qToBigEndian(quint32(crc), tail);
    out.append(tail, 4);
}

// Bytes of one pixel in a PNG row: R, G, B bytes, 16 bits each for 10-bit
// pictures, or the palette index.
int pngPixelBytes(QImage::Format format)
{
    return format == QImage::Format_Indexed8 ? 1 : format == QImage::Format_RGB30 ? 6 : 3;
}

// One row as PNG wants it. Channels of 5, 6 or 10 bits are widened with their
// high bits repeated into the low ones, so that narrowing again gives the same
// pixels.
#if defined(__SSE2__)
// Four pixels at a time, their bytes put in order by one shuffle: a quarter
// of the time of the loop below, which took most of the time of a whole PNG.
// Stores 16 bytes for 12, so it stops where the last would pass the row's
// spare byte.
__attribute__((target("ssse3"))) int rgb32RowShuffled(const QRgb *in, int width, uchar *out)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    int x = 0;
    for (; x + 5 <= width; x += 4, out += 12) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(v, order));
    }
    return x;
}

bool canShuffle()
{
    static const bool can = __builtin_cpu_supports("ssse3");
    return can;
}
#endif

void pngRow(const QImage &image, int y, uchar *out)
{
    const int width = image.width();
    switch (image.format()) {
    case QImage::Format_RGB30: {
        const auto *in = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            for (const int shift : {20, 10, 0}) {
                const uint c = (in[x] >> shift) & 0x3FF;
                qToBigEndian(quint16(c << 6 | c >> 4), out);
                out += 2;
            }
        }
        break;
    }
    case QImage::Format_RGB32: {
        // Four bytes stored a pixel, the fourth overwritten by the next one:
        // the row has a byte to spare at its end.
        const auto *in = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        int x = 0;
#if defined(__SSE2__)
        if (canShuffle()) {
            x = rgb32RowShuffled(in, width, out);
            out += 3 * x;
        }
#endif
        for (; x < width; ++x, out += 3) {
            const quint32 rgb = qToBigEndian(quint32(in[x]) << 8);
            std::memcpy(out, &rgb, 4);
        }
        break;
    }
    case QImage::Format_BGR888: {
        const uchar *in = image.constScanLine(y);
        for (int x = 0; x < width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        break;
    }
    case QImage::Format_Indexed8:
        std::memcpy(out, image.constScanLine(y), size_t(width));
        break;
    default: {
        const bool six = image.format() == QImage::Format_RGB16;
        const auto *in = reinterpret_cast<const quint16 *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const uint p = in[x];
            const uint r = six ? p >> 11 : (p >> 10) & 31;
            const uint g = six ? (p >> 5) & 63 : (p >> 5) & 31;
            const uint b = p & 31;
            *out++ = uchar(r << 3 | r >> 2);
            *out++ = uchar(six ? (g << 2 | g >> 4) : (g << 3 | g >> 2));
            *out++ = uchar(b << 3 | b >> 2);
        }
    }
    }
}

#if defined(__SSE2__)
// Adler-32 as zlib computes it, 16 bytes a step: several times faster than
// zlib's own, which took a fifth of the time of the whole PNG.
uint32_t adler32Fast(uint32_t adler, const uchar *p, size_t n)
{
    constexpr uint32_t Base = 65521;
    uint64_t a = adler & 0xffff, b = adler >> 16;
    const __m128i zero = _mm_setzero_si128();
    const __m128i weightsLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weightsHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (n >= 16) {
        const size_t block = std::min<size_t>(n, 5552) & ~size_t(15);
        n -= block;
        b += a * block;
        __m128i sums = zero, earlier = zero, weighted = zero;
        for (const uchar *end = p + block; p < end; p += 16) {
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            earlier = _mm_add_epi32(earlier, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(d, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(d, zero), weightsLow));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), weightsHigh));
        }
        alignas(16) uint32_t s[4], e[4], w[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(s), sums);
        _mm_store_si128(reinterpret_cast<__m128i *>(e), earlier);
        _mm_store_si128(reinterpret_cast<__m128i *>(w), weighted);
        a += uint64_t(s[0]) + s[2];
        b += 16 * (uint64_t(e[0]) + e[2]) + uint64_t(w[0]) + w[1] + w[2] + w[3];
        a %= Base;
        b %= Base;
    }
    for (; n > 0; --n) {
        a += *p++;
        b += a;
    }
    return uint32_t((b % Base) << 16 | (a % Base));
}
#else
uint32_t adler32Fast(uint32_t adler, const uchar *p, size_t n)
{
    return uint32_t(adler32_z(adler, p, n));
}
#endif

struct Stripe {
    int first = 0, last = 0;
    bool final = false;
    QByteArray deflated;
    uLong adler = 1;        // of the uncompressed rows, for the zlib trailer
    qint64 rawBytes = 0;
    bool ok = false;
};

void deflateStripe(const QImage &image, Stripe &s)
{
    try {
        const qsizetype rowBytes = 1 + qsizetype(image.width()) * pngPixelBytes(image.format());
        ScreenDeflate deflate(rowBytes);
        for (int y = s.first; y < s.last; ++y) {
            // A byte to spare at the row's end for pngRow.
            uchar *row = deflate.reserve(rowBytes + 1);
            row[0] = 0; // no filter
            pngRow(image, y, row + 1);
            s.adler = adler32Fast(uint32_t(s.adler), row, size_t(rowBytes));
            s.rawBytes += rowBytes;
            deflate.commit(rowBytes);
        }
        deflate.finish(s.final);
        const std::vector<uchar> &out = deflate.output();
        // The first stripe starts the zlib stream: deflate, 32K window, fastest.
        s.deflated = s.first == 0 ? QByteArray("\x78\x01", 2) : QByteArray();
        s.deflated.append(reinterpret_cast<const char *>(out.data()), qsizetype(out.size()));
        s.ok = true;
    } catch (...) { // out of memory
        s.deflated = QByteArray();
    }
}

} // namespace

QByteArray EncodePng(const QImage &image)
{
    const int height = image.height();
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    // No stripe past 1 GiB of rows: the compressor counts places in 32 bits.
    const qint64 rowBytes = 1 + qint64(image.width()) * pngPixelBytes(image.format());
    const int count = int(std::min<qint64>(std::max<qint64>(std::clamp(height / 64, 1, threads),
                                                            (rowBytes * height >> 30) + 1),
                                           std::max(height, 1)));
    std::vector<Stripe> stripes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        stripes[size_t(i)].first = int(qint64(height) * i / count);
        stripes[size_t(i)].last = int(qint64(height) * (i + 1) / count);
        stripes[size_t(i)].final = i + 1 == count;
    }
    std::vector<std::thread> workers;
    for (int i = 1; i < count; ++i) {
        try {
            workers.emplace_back(deflateStripe, std::cref(image), std::ref(stripes[size_t(i)]));
        } catch (...) { // no thread to be had: do it here
            deflateStripe(image, stripes[size_t(i)]);
        }
    }
    deflateStripe(image, stripes[0]);
    for (std::thread &t : workers)
        t.join();

    qsizetype size = 1024 + 3 * 256;
    for (const Stripe &stripe : stripes)
        size += stripe.deflated.size() + 16;
    QByteArray out;
    out.reserve(size);
    out.append("\x89PNG\r\n\x1a\n", 8);
    const bool indexed = image.format() == QImage::Format_Indexed8;
    QByteArray header(13, 0);
    qToBigEndian(quint32(image.width()), header.data());
    qToBigEndian(quint32(height), header.data() + 4);
    const bool ten = image.format() == QImage::Format_RGB30;
    header[8] = ten ? 16 : 8;     // bits per channel or index
    header[9] = indexed ? 3 : 2;  // palette or RGB
    putChunk(out, "IHDR", header);
    // Readers that care learn that the low bits only repeat the high ones.
    if (image.format() == QImage::Format_RGB16 || image.format() == QImage::Format_RGB555)
        putChunk(out, "sBIT", QByteArray(image.format() == QImage::Format_RGB16 ? "\5\6\5" : "\5\5\5", 3));
    else if (ten)
        putChunk(out, "sBIT", QByteArray(3, char(10)));
    if (indexed) {
        // Every index in the picture needs an entry, even past the table's end.
        int entries = int(std::min<qsizetype>(image.colorTable().size(), 256));
        for (int y = 0; y < height; ++y) {
            const uchar *line = image.constScanLine(y);
            entries = std::max(entries, int(*std::max_element(line, line + image.width())) + 1);
        }
        QByteArray palette(3 * entries, 0);
        for (int i = 0; i < entries && i < image.colorTable().size(); ++i) {
            const QRgb c = image.colorTable()[i];
            palette[3 * i] = char(qRed(c));
            palette[3 * i + 1] = char(qGreen(c));
            palette[3 * i + 2] = char(qBlue(c));
        }
        putChunk(out, "PLTE", palette);
    }
    uLong adler = 1;
    for (size_t i = 0; i < stripes.size(); ++i) {
        Stripe &s = stripes[i];
        if (!s.ok)
            return {};
        adler = adler32_combine(adler, s.adler, z_off_t(s.rawBytes));
        if (s.final) {
            char trailer[4];
            qToBigEndian(quint32(adler), trailer);
            s.deflated.append(trailer, 4);
        }
        putChunk(out, "IDAT", s.deflated);
        s.deflated = QByteArray();
    }
    putChunk(out, "IEND", {});
    return out;
}
