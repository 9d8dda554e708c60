#include "bitmap/Stretch.h"
#include "base/Exceptions.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

// One axis of the stretch. Enlarging: target d shows source index[d].
// Shrinking: target d is the AND of sources [index[d], index[d + 1]); the
// ranges are contiguous and every target gets at least one source.
struct Axis {
    bool shrink = false;
    std::vector<int> index;
};

Axis makeAxis(int sourceSize, int targetSize)
{
    const qint64 s = sourceSize, t = targetSize;
    Axis a;
    a.shrink = t < s;
    if (a.shrink) {
        // Source i belongs to floor(i*t/s), so target d starts at ceil(d*s/t).
        a.index.resize(size_t(t) + 1);
        for (qint64 d = 0; d <= t; ++d)
            a.index[size_t(d)] = int((d * s + t - 1) / t);
    } else {
        a.index.resize(size_t(t));
        for (qint64 d = 0; d < t; ++d)
            a.index[size_t(d)] = int(d * s / t);
    }
    return a;
}

// Three bytes of BGR888, handled as one value.
struct Px3 {
    uint8_t c[3];
};
inline Px3 operator&(Px3 a, Px3 b)
{
    return {{uint8_t(a.c[0] & b.c[0]), uint8_t(a.c[1] & b.c[1]), uint8_t(a.c[2] & b.c[2])}};
}

template <typename P>
void shrinkRow(const uchar *from, uchar *to, const int *first, int count)
{
    const P *src = reinterpret_cast<const P *>(from);
    P *dst = reinterpret_cast<P *>(to);
    for (int d = 0; d < count; ++d) {
        int s = first[d];
        const int end = first[d + 1];
        P v = src[s];
        while (++s < end)
            v = v & src[s];
        dst[d] = v;
    }
}

// The common halving, without the range bookkeeping.
template <typename P>
void halveRow(const uchar *from, uchar *to, int count)
{
    const P *src = reinterpret_cast<const P *>(from);
    P *dst = reinterpret_cast<P *>(to);
    for (int d = 0; d < count; ++d)
        dst[d] = src[2 * d] & src[2 * d + 1];
}

template <typename P>
void repeatRow(const uchar *from, uchar *to, const int *index, int count)
{
    const P *src = reinterpret_cast<const P *>(from);
    P *dst = reinterpret_cast<P *>(to);
    for (int d = 0; d < count; ++d)
        dst[d] = src[index[d]];
}

// AND of whole rows, a machine word at a time: the pixel layout does not matter here.
void andRows(uchar *out, const uchar *a, const uchar *b, size_t bytes)
{
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x &= y;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < bytes; ++i)
        out[i] = a[i] & b[i];
}

using RowFn = void (*)(const uchar *, uchar *, const Axis &, int sourceWidth, int targetWidth);

template <typename P>
void stretchRow(const uchar *from, uchar *to, const Axis &x, int sourceWidth, int targetWidth)
{
    if (sourceWidth == targetWidth)
        std::memcpy(to, from, size_t(targetWidth) * sizeof(P));
    else if (!x.shrink)
        repeatRow<P>(from, to, x.index.data(), targetWidth);
    else if (sourceWidth == 2 * targetWidth)
        halveRow<P>(from, to, targetWidth);
    else
        shrinkRow<P>(from, to, x.index.data(), targetWidth);
}

RowFn rowFunction(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_RGB30:
        return stretchRow<uint32_t>;
    case QImage::Format_BGR888:
        return stretchRow<Px3>;
    case QImage::Format_RGB16:
    case QImage::Format_RGB555:
        return stretchRow<uint16_t>;
    case QImage::Format_Indexed8:
        return stretchRow<uint8_t>;
    default:
        return nullptr;
    }
}

} // namespace

void StretchAnd(const QImage &source, QImage &target)
{
    const RowFn row = rowFunction(source.format());
    if (!row || target.format() != source.format() || source.isNull() || target.isNull())
        throw std::invalid_argument("StretchAnd: unsupported or differing formats");
    if (source.format() == QImage::Format_Indexed8)
        target.setColorTable(source.colorTable());

    const int sw = source.width(), sh = source.height();
    const int tw = target.width(), th = target.height();
    const Axis x = makeAxis(sw, tw);
    const Axis y = makeAxis(sh, th);
    const size_t sourceRowBytes = size_t(sw) * size_t(source.depth() / 8);
    const size_t targetRowBytes = size_t(tw) * size_t(target.depth() / 8);
    const uchar *src = source.constBits();
    const qsizetype sbpl = source.bytesPerLine();
    uchar *dst = target.bits();
    const qsizetype tbpl = target.bytesPerLine();
    std::vector<uchar> merged(y.shrink && sw != tw ? sourceRowBytes : 0);

    for (int d = 0; d < th; ++d) {
        uchar *out = dst + d * tbpl;
        if (!y.shrink) {
            const int s = y.index[size_t(d)];
            // A repeated row is the row above again.
            if (d > 0 && s == y.index[size_t(d) - 1])
                std::memcpy(out, out - tbpl, targetRowBytes);
            else
                row(src + s * sbpl, out, x, sw, tw);
            continue;
        }
        const int first = y.index[size_t(d)], end = y.index[size_t(d) + 1];
        if (end - first == 1) {
            row(src + first * sbpl, out, x, sw, tw);
            continue;
        }
        // Merge the rows first, at source width (in place when the width stays).
        uchar *acc = sw == tw ? out : merged.data();
        andRows(acc, src + first * sbpl, src + (first + 1) * sbpl, sourceRowBytes);
        for (int s = first + 2; s < end; ++s)
            andRows(acc, acc, src + s * sbpl, sourceRowBytes);
        if (acc != out)
            row(acc, out, x, sw, tw);
    }
}

qint64 ScaledSize(int size, double percent)
{
    static_assert(std::numeric_limits<long double>::digits == 64, "needs the x86 extended format");
    const long double q = static_cast<long double>(size) * static_cast<long double>(percent) / 100.0L;
    // Halves to even, independent of the current rounding mode.
    long double r = std::floor(q);
    const long double fraction = q - r; // exact
    if (fraction > 0.5L || (fraction == 0.5L && std::fmod(r, 2.0L) != 0))
        r += 1;
    // -2^63 and 2^63 are exact in long double; NaN fails both comparisons.
    constexpr long double lowest = -9223372036854775808.0L;
    if (!(r >= lowest && r < -lowest))
        throw Exception(msg::InvalidFloatOp);
    return static_cast<qint64>(r);
}
