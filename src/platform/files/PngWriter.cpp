#include "files/PngWriter.h"

#include <QtEndian>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// No filter and zlib's fastest level suit the flat areas, sharp edges and
// repeated glyphs of screen contents well, in both time and size. Horizontal
// stripes are compressed side by side, each ending on a byte boundary, and
// joined into one zlib stream, as parallel gzip does.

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

void pngRow(const pixels::Rows &image, int y, uchar *out)
{
    const int width = image.width;
    switch (image.format) {
    case QImage::Format_RGB30: {
        const auto *in = reinterpret_cast<const quint32 *>(image.line(y));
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
        const auto *in = reinterpret_cast<const QRgb *>(image.line(y));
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
        const uchar *in = image.line(y);
        for (int x = 0; x < width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        break;
    }
    case QImage::Format_Indexed8:
        std::memcpy(out, image.line(y), size_t(width));
        break;
    default: {
        const bool six = image.format == QImage::Format_RGB16;
        const auto *in = reinterpret_cast<const quint16 *>(image.line(y));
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

struct Stripe {
    int first = 0, last = 0;
    bool final = false;
    QByteArray deflated;
    uLong adler = 1;        // of the uncompressed rows, for the zlib trailer
    qint64 rawBytes = 0;
    bool ok = false;
};

// Compresses what the stream holds, the output growing as it fills; false
// when zlib fails or memory is short.
bool pump(z_stream &z, QByteArray &out, int flush)
{
    for (;;) {
        if (z.avail_out == 0) {
            const qsizetype used = out.size();
            out.resize(used + std::max<qsizetype>(used / 2, 64 * 1024));
            z.next_out = reinterpret_cast<Bytef *>(out.data() + used);
            z.avail_out = uInt(std::min<qsizetype>(out.size() - used, UINT_MAX));
        }
        const int result = deflate(&z, flush);
        if (result == Z_STREAM_END)
            return true;
        if (result != Z_OK && result != Z_BUF_ERROR)
            return false;
        // All taken, and room left over: nothing is held back for want of it.
        if (flush != Z_FINISH && z.avail_in == 0 && z.avail_out > 0)
            return true;
        if (result == Z_BUF_ERROR && z.avail_out > 0)
            return false;
    }
}

// One stripe as a deflate stream of its own: nothing in it refers back to an
// earlier stripe, and a stripe that is not the last ends on a byte boundary
// without ending the stream (Z_SYNC_FLUSH), so the stripes join into one.
void deflateStripe(const pixels::Rows &image, Stripe &s)
{
    z_stream z{};
    // Raw deflate: the zlib header and trailer are written once, for the whole.
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    try {
        const qsizetype rowBytes = 1 + qsizetype(image.width) * pngPixelBytes(image.format);
        // The first stripe starts the zlib stream: deflate, 32K window, fastest.
        s.deflated = s.first == 0 ? QByteArray("\x78\x01", 2) : QByteArray();
        const qsizetype start = s.deflated.size();
        const qint64 raw = rowBytes * (s.last - s.first);
        s.deflated.resize(start + qsizetype(deflateBound(&z, uLong(raw))) + 16);
        z.next_out = reinterpret_cast<Bytef *>(s.deflated.data() + start);
        z.avail_out = uInt(std::min<qsizetype>(s.deflated.size() - start, UINT_MAX));
        // A byte to spare at the row's end for pngRow.
        std::vector<uchar> row(size_t(rowBytes) + 1);
        bool ok = true;
        for (int y = s.first; y < s.last && ok; ++y) {
            row[0] = 0; // no filter
            pngRow(image, y, row.data() + 1);
            s.adler = adler32_z(s.adler, row.data(), size_t(rowBytes));
            s.rawBytes += rowBytes;
            z.next_in = row.data();
            z.avail_in = uInt(rowBytes);
            ok = pump(z, s.deflated, Z_NO_FLUSH);
        }
        ok = ok && pump(z, s.deflated, s.final ? Z_FINISH : Z_SYNC_FLUSH);
        if (ok) {
            s.deflated.truncate(s.deflated.size() - qsizetype(z.avail_out));
            s.ok = true;
        }
    } catch (...) { // out of memory
    }
    if (!s.ok)
        s.deflated = QByteArray();
    deflateEnd(&z);
}

} // namespace

QByteArray EncodePng(const pixels::Rows &image)
{
    const int height = image.height;
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    // Stripes of 64 rows at least: each costs a stream's start, with nothing
    // yet to refer back to.
    const int count = std::clamp(height / 64, 1, threads);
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
    const bool indexed = image.format == QImage::Format_Indexed8;
    QByteArray header(13, 0);
    qToBigEndian(quint32(image.width), header.data());
    qToBigEndian(quint32(height), header.data() + 4);
    const bool ten = image.format == QImage::Format_RGB30;
    header[8] = ten ? 16 : 8;     // bits per channel or index
    header[9] = indexed ? 3 : 2;  // palette or RGB
    putChunk(out, "IHDR", header);
    // Readers that care learn that the low bits only repeat the high ones.
    if (image.format == QImage::Format_RGB16 || image.format == QImage::Format_RGB555)
        putChunk(out, "sBIT", QByteArray(image.format == QImage::Format_RGB16 ? "\5\6\5" : "\5\5\5", 3));
    else if (ten)
        putChunk(out, "sBIT", QByteArray(3, char(10)));
    if (indexed) {
        // Every index in the picture needs an entry, even past the table's end.
        int entries = int(std::min<qsizetype>(image.palette.size(), 256));
        for (int y = 0; y < height; ++y) {
            const uchar *line = image.line(y);
            entries = std::max(entries, int(*std::max_element(line, line + image.width)) + 1);
        }
        QByteArray palette(3 * entries, 0);
        for (int i = 0; i < entries && i < image.palette.size(); ++i) {
            const QRgb c = image.palette[i];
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
