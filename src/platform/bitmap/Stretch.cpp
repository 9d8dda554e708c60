#include "bitmap/Stretch.h"
#include "base/Exceptions.h"

#include <cmath>
#include <cstdint>
#include <cstring>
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

using Wide = unsigned __int128;

int bitLength(Wide v)
{
    const auto high = uint64_t(v >> 64);
    return high ? 128 - __builtin_clzll(high) : v ? 64 - __builtin_clzll(uint64_t(v)) : 0;
}

// v * 2^e rounded to 64 significant bits, to nearest with ties to even, as
// extended precision rounds (its exponent range holds any size times any
// double); sticky: the exact value lies a little above v * 2^e. Raises e by
// the bits dropped.
uint64_t roundTo64Bits(Wide v, int &e, bool sticky = false)
{
    const int drop = bitLength(v) - 64;
    if (drop <= 0)
        return uint64_t(v); // held exactly (never so for a quotient, which has more bits)
    Wide kept = v >> drop;
    const Wide rest = v & ((Wide(1) << drop) - 1), half = Wide(1) << (drop - 1);
    if (rest > half || (rest == half && (sticky || (kept & 1))))
        ++kept;
    e += drop;
    if (kept >> 64) { // rounded up to the next power of two
        kept >>= 1;
        ++e;
    }
    return uint64_t(kept);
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
    if (!std::isfinite(percent))
        throw Exception(msg::InvalidFloatOp);
    if (size == 0 || percent == 0)
        return 0;
    const bool negative = (size < 0) != (percent < 0);
    // |percent| = m * 2^e exactly, m an integer of at most 53 bits.
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(percent), &exponent);
    const auto m = static_cast<uint64_t>(std::ldexp(fraction, 53));
    int e = exponent - 53;
    const uint64_t magnitude = size < 0 ? uint64_t(-int64_t(size)) : uint64_t(size);

    // The product: exact in 84 bits, then rounded as extended precision holds it.
    const uint64_t product = roundTo64Bits(Wide(magnitude) * m, e);
    // The quotient: 64 more bits than the product's, the remainder as a sticky
    // bit; rounded once, to 64 bits, as the division in extended precision does.
    const Wide numerator = Wide(product) << 64;
    const bool inexact = numerator % 100 != 0;
    e -= 64;
    const uint64_t quotient = roundTo64Bits(numerator / 100, e, inexact);

    // To an integer, halves to even.
    Wide rounded;
    if (e >= 0) {
        if (e >= 64)
            throw Exception(msg::InvalidFloatOp);
        rounded = Wide(quotient) << e;
    } else if (e <= -65) {
        rounded = 0; // below a half
    } else {
        const int k = -e;
        const Wide whole = Wide(quotient) >> k, rest = Wide(quotient) & ((Wide(1) << k) - 1);
        const Wide half = Wide(1) << (k - 1);
        rounded = whole + ((rest > half || (rest == half && (whole & 1))) ? 1 : 0);
    }
    // -2^63 is the lowest, 2^63 - 1 the highest.
    const Wide limit = Wide(1) << 63;
    if (negative ? rounded > limit : rounded >= limit)
        throw Exception(msg::InvalidFloatOp);
    if (!negative || rounded == 0)
        return qint64(rounded);
    return -qint64(rounded - 1) - 1;
}
