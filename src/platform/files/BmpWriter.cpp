#include "files/BmpWriter.h"
#include "base/Exceptions.h"
#include "base/Fd.h"

#include <QtEndian>

#include <cstring>
#include <memory>
#include <stdexcept>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Pixels are copied in memory order, which is the file's byte order only on
// little-endian machines.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "BMP pixels are little-endian");

namespace {

constexpr quint32 FileHeaderSize = 14;
constexpr quint32 InfoHeaderSize = 40;
constexpr quint32 MasksSize = 12;
constexpr quint32 BiRgb = 0;
constexpr quint32 BiBitfields = 3;

enum class Convert { Copy, DropAlpha, Rgb30To888, Rgb565To555 };

struct Layout {
    pixels::Rows rows;
    int bpp = 0;
    qsizetype rowBytes = 0;    // padded to 4
    qsizetype payload = 0;     // bytes of pixels in a row
    QList<QRgb> colours;       // colour table, 8 bpp only
    bool masks = false;
    Convert convert = Convert::Copy;
    quint32 pixelOffset = 0;
    quint32 fileSize = 0;
};

Layout layoutOf(const pixels::Rows &rows, Bmp16 sixteen)
{
    if (rows.isNull())
        throw Exception(QStringLiteral("Das Bild ist leer"));
    Layout l;
    l.rows = rows;
    switch (rows.format) {
    case QImage::Format_RGB32:
        l.bpp = 32;
        l.convert = Convert::DropAlpha;
        break;
    case QImage::Format_RGB30:
        // Eight bits a channel: many readers (Qt's among them) show masks wider
        // than 8 bits as black, and a saved picture must open everywhere.
        l.bpp = 32;
        l.convert = Convert::Rgb30To888;
        break;
    case QImage::Format_BGR888:
        l.bpp = 24;
        break;
    case QImage::Format_RGB16:
        l.bpp = 16;
        l.masks = sixteen == Bmp16::Bitfields565;
        l.convert = l.masks ? Convert::Copy : Convert::Rgb565To555;
        break;
    case QImage::Format_RGB555:
        l.bpp = 16;
        break;
    case QImage::Format_Indexed8:
        l.bpp = 8;
        l.colours = rows.palette.mid(0, 256);
        if (l.colours.isEmpty()) {
            // Indices without a table: grey levels rather than an unreadable file.
            for (int i = 0; i < 256; ++i)
                l.colours << qRgb(i, i, i);
        }
        break;
    default: // EncodeBmp(QImage) converts such a picture first
        throw std::invalid_argument("not a bitmap format");
    }
    l.payload = qsizetype(rows.width) * l.bpp / 8;
    l.rowBytes = (l.payload + 3) & ~qsizetype(3);
    const qint64 offset = FileHeaderSize + InfoHeaderSize + (l.masks ? MasksSize : 0) + 4 * l.colours.size();
    const qint64 size = offset + qint64(l.rowBytes) * rows.height;
    if (size > qint64(UINT32_MAX))
        throw Exception(QStringLiteral("Das Bild ist für eine BMP-Datei zu groß"));
    l.pixelOffset = quint32(offset);
    l.fileSize = quint32(size);
    return l;
}

void writeHeaders(const Layout &l, uchar *out)
{
    auto put16 = [&out](quint16 v) { qToLittleEndian(v, out); out += 2; };
    auto put32 = [&out](quint32 v) { qToLittleEndian(v, out); out += 4; };
    *out++ = 'B';
    *out++ = 'M';
    put32(l.fileSize);
    put32(0); // two reserved words
    put32(l.pixelOffset);
    put32(InfoHeaderSize);
    put32(quint32(l.rows.width));
    put32(quint32(l.rows.height)); // positive: bottom row first
    put16(1);
    put16(quint16(l.bpp));
    put32(l.masks ? BiBitfields : BiRgb);
    put32(quint32(l.rowBytes * l.rows.height));
    put32(0);
    put32(0);
    put32(quint32(l.colours.size()));
    put32(0);
    if (l.masks) {
        put32(0xF800);
        put32(0x07E0);
        put32(0x001F);
    }
    for (QRgb c : l.colours) {
        *out++ = uchar(qBlue(c));
        *out++ = uchar(qGreen(c));
        *out++ = uchar(qRed(c));
        *out++ = 0;
    }
}

// Rows [first, first + count) of the file (the file's row 0 is the picture's
// bottom row), each padded with zeros. The picture is read top-down, the
// direction the memory prefetcher follows; the rows land bottom-up.
void fillRows(const Layout &l, int first, int count, uchar *const start)
{
    const int height = l.rows.height;
    const int width = l.rows.width;
    for (int r = first + count - 1; r >= first; --r) {
        const uchar *in = l.rows.line(height - 1 - r);
        uchar *const out = start + qsizetype(r - first) * l.rowBytes;
        switch (l.convert) {
        case Convert::Copy:
            std::memcpy(out, in, size_t(l.payload));
            break;
        case Convert::DropAlpha: {
            // The fourth byte carries no colour.
            int x = 0;
#ifdef __SSE2__
            const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
            for (; x + 4 <= width; x += 4) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * x));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * x), _mm_and_si128(v, colour));
            }
#endif
            for (; x + 2 <= width; x += 2) {
                quint64 v;
                std::memcpy(&v, in + 4 * x, 8);
                v &= Q_UINT64_C(0x00FFFFFF00FFFFFF);
                std::memcpy(out + 4 * x, &v, 8);
            }
            if (x < width) {
                quint32 v;
                std::memcpy(&v, in + 4 * x, 4);
                v &= 0x00FFFFFF;
                std::memcpy(out + 4 * x, &v, 4);
            }
            break;
        }
        case Convert::Rgb30To888:
            // Each channel's high 8 bits, as a display of 8 bits would show it.
            for (int x = 0; x < width; ++x) {
                quint32 v;
                std::memcpy(&v, in + 4 * x, 4);
                v = (v >> 6 & 0xFF0000) | (v >> 4 & 0x00FF00) | (v >> 2 & 0x0000FF);
                std::memcpy(out + 4 * x, &v, 4);
            }
            break;
        case Convert::Rgb565To555:
            // Red moves down by one bit, green loses its lowest bit, blue stays.
            for (int x = 0; x < width; ++x) {
                quint16 v;
                std::memcpy(&v, in + 2 * x, 2);
                v = quint16(((v >> 1) & 0x7FE0) | (v & 0x001F));
                std::memcpy(out + 2 * x, &v, 2);
            }
            break;
        }
        std::memset(out + l.payload, 0, size_t(l.rowBytes - l.payload));
    }
}

// Rows go to the kernel in batches of about this size: few calls, and the
// batch still in the processor's cache when the kernel copies it.
constexpr qsizetype BatchBytes = 1024 * 1024;

// A BMP file made batch by batch as it is written, never whole in memory.
class BmpContent : public FileContent {
public:
    BmpContent(const pixels::Rows &rows, Bmp16 sixteen) : l(layoutOf(rows, sixteen))
    {
        // What can fail for want of memory comes before the file.
        batchRows = int(qBound(qsizetype(1), BatchBytes / l.rowBytes, qsizetype(l.rows.height)));
        header.reset(new uchar[l.pixelOffset]);
        batch.reset(new uchar[size_t(batchRows * l.rowBytes)]);
        writeHeaders(l, header.get());
    }
    qint64 size() const override { return l.fileSize; }
    bool write(int fd, qint64 from, qint64 to) override
    {
        if (from < l.pixelOffset && !io::WriteAll(fd, header.get() + from, size_t(qMin<qint64>(to, l.pixelOffset) - from)))
            return false;
        const int height = l.rows.height;
        for (int first = 0; first < height; first += batchRows) {
            const int rows = qMin(batchRows, height - first);
            const qint64 start = l.pixelOffset + qint64(first) * l.rowBytes;
            const qint64 end = start + qint64(rows) * l.rowBytes;
            if (end <= from)
                continue;
            if (start >= to)
                break;
            fillRows(l, first, rows, batch.get());
            const qint64 a = qMax(start, from), b = qMin(end, to);
            if (!io::WriteAll(fd, batch.get() + (a - start), size_t(b - a)))
                return false;
        }
        return true;
    }

private:
    const Layout l;
    int batchRows = 0;
    std::unique_ptr<uchar[]> header, batch;
};

} // namespace

QByteArray EncodeBmp(const pixels::Rows &rows, Bmp16 sixteen)
{
    const Layout l = layoutOf(rows, sixteen);
    QByteArray bytes(qsizetype(l.fileSize), Qt::Uninitialized);
    uchar *out = reinterpret_cast<uchar *>(bytes.data());
    writeHeaders(l, out);
    fillRows(l, 0, l.rows.height, out + l.pixelOffset);
    return bytes;
}

std::unique_ptr<FileContent> BmpFile(const pixels::Rows &rows, Bmp16 sixteen)
{
    return std::make_unique<BmpContent>(rows, sixteen);
}
