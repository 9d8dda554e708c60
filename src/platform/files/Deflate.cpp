#include "files/Deflate.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr qint64 Window = 32768; // the farthest a match may reach back
constexpr int MinMatch = 4, MaxMatch = 258;
constexpr qsizetype Chunk = 256 * 1024; // compressed at a time, as data comes
constexpr size_t BlockTokens = 1 << 16;
constexpr int HashBits = 16;
constexpr quint32 Match = 0x80000000u; // a token: else a literal byte

// The length and distance codes of the format: symbol, extra bits, base.
struct Codes {
    quint8 lengthSymbol[256];   // by length - 3, from 257
    quint8 distanceSymbol[512]; // by distance - 1, see distanceCode()
    quint16 lengthBase[29], distanceBase[30];
    quint8 lengthExtra[29], distanceExtra[30];

    Codes()
    {
        int length = 3;
        for (int s = 0; s < 29; ++s) {
            lengthExtra[s] = quint8(s < 8 || s == 28 ? 0 : (s - 4) / 4);
            lengthBase[s] = quint16(s == 28 ? 258 : length);
            for (int i = 0; i < (1 << lengthExtra[s]) && length <= 258 && s < 28; ++i)
                lengthSymbol[length++ - 3] = quint8(s);
        }
        lengthSymbol[258 - 3] = 28;
        int distance = 1;
        for (int s = 0; s < 30; ++s) {
            distanceExtra[s] = quint8(s < 4 ? 0 : s / 2 - 1);
            distanceBase[s] = quint16(distance);
            for (int i = 0; i < (1 << distanceExtra[s]); ++i, ++distance) {
                const int d = distance - 1;
                if (d < 256)
                    distanceSymbol[d] = quint8(s);
                distanceSymbol[256 + (d >> 7)] = quint8(s);
            }
        }
    }
    int distanceCode(int distance) const
    {
        const int d = distance - 1;
        return d < 256 ? distanceSymbol[d] : distanceSymbol[256 + (d >> 7)];
    }
};

const Codes &codes()
{
    static const Codes c;
    return c;
}

// Code lengths of minimum redundancy for frequencies sorted from the least,
// in place (Moffat and Katajainen): a[i] becomes the length of the i-th.
void minimumRedundancy(quint32 *a, int n)
{
    if (n == 1) {
        a[0] = 1;
        return;
    }
    a[0] += a[1];
    int root = 0, leaf = 2;
    for (int next = 1; next < n - 1; ++next) {
        if (leaf >= n || a[root] < a[leaf]) {
            a[next] = a[root];
            a[root++] = quint32(next);
        } else {
            a[next] = a[leaf++];
        }
        if (leaf >= n || (root < next && a[root] < a[leaf])) {
            a[next] += a[root];
            a[root++] = quint32(next);
        } else {
            a[next] += a[leaf++];
        }
    }
    a[n - 2] = 0;
    for (int next = n - 3; next >= 0; --next)
        a[next] = a[a[next]] + 1;
    int available = 1, used = 0, depth = 0, next = n - 1;
    root = n - 2;
    while (available > 0) {
        while (root >= 0 && int(a[root]) == depth) {
            ++used;
            --root;
        }
        while (available > used) {
            a[next--] = quint32(depth);
            --available;
        }
        available = 2 * used;
        ++depth;
        used = 0;
    }
}

// Huffman code lengths of at most maxBits for the frequencies; symbols that
// do not occur get none. At least two symbols must occur, so that the code is
// complete, as decoders want it. Past the limit the frequencies are flattened
// until the code fits.
void codeLengths(const quint32 *freq, int n, int maxBits, quint8 *lengths)
{
    std::pair<quint32, int> used[286];
    int m = 0;
    for (int i = 0; i < n; ++i) {
        lengths[i] = 0;
        if (freq[i])
            used[m++] = {freq[i], i};
    }
    std::sort(used, used + m);
    quint32 a[286];
    for (int shift = 0;; ++shift) {
        for (int i = 0; i < m; ++i)
            a[i] = std::max(used[i].first >> shift, 1u);
        minimumRedundancy(a, m);
        if (int(a[0]) <= maxBits)
            break;
    }
    for (int i = 0; i < m; ++i)
        lengths[used[i].second] = quint8(a[i]);
}

// Canonical codes for the lengths, bit-reversed: the format sends codes from
// their highest bit, and the bits go out from the lowest.
void canonicalCodes(const quint8 *lengths, int n, quint16 *code)
{
    int count[16] = {};
    for (int i = 0; i < n; ++i)
        ++count[lengths[i]];
    count[0] = 0;
    int next[16] = {};
    for (int bits = 1, c = 0; bits < 16; ++bits) {
        c = (c + count[bits - 1]) << 1;
        next[bits] = c;
    }
    for (int i = 0; i < n; ++i) {
        const int length = lengths[i];
        if (!length)
            continue;
        int value = next[length]++, reversed = 0;
        for (int b = 0; b < length; ++b, value >>= 1)
            reversed = reversed << 1 | (value & 1);
        code[i] = quint16(reversed);
    }
}

// Two symbols at least, each seen at least once (an unused one costs nothing).
void atLeastTwo(quint32 *freq, int n)
{
    int seen = 0;
    for (int i = 0; i < n; ++i)
        seen += freq[i] != 0;
    for (int i = 0; i < n && seen < 2; ++i)
        if (!freq[i]) {
            freq[i] = 1;
            ++seen;
        }
}

inline quint32 load32(const uchar *p)
{
    quint32 v;
    std::memcpy(&v, p, 4);
    return v;
}

inline quint64 load64(const uchar *p)
{
    quint64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// How many bytes from a and b agree, up to max.
inline int agreeing(const uchar *a, const uchar *b, int max)
{
    int n = 0;
    while (n + 8 <= max) {
        const quint64 x = load64(a + n) ^ load64(b + n);
        if (x)
            return n + (__builtin_ctzll(x) >> 3);
        n += 8;
    }
    while (n < max && a[n] == b[n])
        ++n;
    return n;
}

inline quint32 hashOf(quint32 v)
{
    return (v * 2654435761u) >> (32 - HashBits);
}

} // namespace

ScreenDeflate::ScreenDeflate(qsizetype rowBytes)
    : m_rowBytes(rowBytes), m_head(new quint32[size_t(1) << HashBits]())
{
    m_window.resize(size_t(Window + Chunk + MaxMatch + 8));
    m_tokens.reserve(BlockTokens + 1);
}

ScreenDeflate::~ScreenDeflate() = default;

uchar *ScreenDeflate::reserve(qsizetype n)
{
    if (size_t(m_filled + n + 8) > m_window.size()) {
        // Keep what matches may still reach back to.
        const qint64 keep = std::max(m_base, m_pos - Window);
        const qsizetype drop = qsizetype(keep - m_base);
        std::memmove(m_window.data(), m_window.data() + drop, size_t(m_filled - drop));
        m_filled -= drop;
        m_base = keep;
        if (size_t(m_filled + n + 8) > m_window.size())
            m_window.resize(size_t(m_filled + n + 8));
    }
    return m_window.data() + m_filled;
}

void ScreenDeflate::commit(qsizetype n)
{
    m_filled += n;
    // Matches near the end of the data so far wait for the bytes after them.
    if (m_base + m_filled - m_pos >= Chunk + MaxMatch)
        compress(m_base + m_filled - MaxMatch);
}

void ScreenDeflate::finish(bool final)
{
    compress(m_base + m_filled);
    flushBlock(final);
    ensureRoom(16);
    if (!final) {
        // An empty stored block: three bits, then up to the byte boundary, then
        // its length 0 and the length's complement.
        putBits(0, 3);
        alignToByte();
        ensureRoom(4);
        const uchar empty[4] = {0, 0, 0xFF, 0xFF};
        std::memcpy(m_out.data() + m_used, empty, 4);
        m_used += 4;
    } else {
        alignToByte();
    }
    m_out.resize(m_used);
}

void ScreenDeflate::compress(qint64 limit)
{
    const Codes &c = codes();
    const uchar *const window = m_window.data();
    const qint64 base = m_base;
    const auto at = [window, base](qint64 place) { return window + (place - base); }; // by place in the data
    const qint64 end = m_base + m_filled;
    quint32 *const head = m_head.get();
    const qint64 up = m_rowBytes;
    qint64 p = m_pos;
    while (p < limit) {
        const int max = int(std::min<qint64>(MaxMatch, end - p));
        int length = 0;
        qint64 distance = 0;
        if (max >= MinMatch) {
            const quint32 v = load32(at(p));
            quint32 &slot = head[hashOf(v)];
            const qint64 candidate = qint64(slot) - 1;
            slot = quint32(p + 1);
            if (candidate >= base && p - candidate <= Window && load32(at(candidate)) == v) {
                length = MinMatch + agreeing(at(p) + MinMatch, at(candidate) + MinMatch, max - MinMatch);
                distance = p - candidate;
            }
            // The same place one row up: what a screen repeats most.
            if (length < max && up <= Window && p - up >= base && p - up != candidate) {
                const int above = agreeing(at(p), at(p - up), max);
                if (above > length && above >= MinMatch) {
                    length = above;
                    distance = up;
                }
            }
        }
        if (length) {
            m_tokens.push_back(Match | quint32(distance - 1) << 8 | quint32(length - 3));
            ++m_litFreq[257 + c.lengthSymbol[length - 3]];
            ++m_distFreq[c.distanceCode(int(distance))];
            // The places inside a short match, for text's repeated glyphs to
            // find; of a long one only the last, for the next repetition.
            if (length < 16 && p + length + MinMatch <= end) {
                for (qint64 q = p + 1; q < p + length; ++q)
                    head[hashOf(load32(at(q)))] = quint32(q + 1);
            } else if (length > MinMatch && p + length + MinMatch <= end) {
                const qint64 last = p + length - 1;
                head[hashOf(load32(at(last)))] = quint32(last + 1);
            }
            p += length;
        } else {
            const uchar literal = *at(p);
            m_tokens.push_back(literal);
            ++m_litFreq[literal];
            ++p;
        }
        if (m_tokens.size() >= BlockTokens) {
            m_pos = p;
            flushBlock(false);
        }
    }
    m_pos = p;
}

void ScreenDeflate::ensureRoom(size_t bytes)
{
    if (m_used + bytes + 8 > m_out.size())
        m_out.resize(std::max(m_out.size() * 2, m_used + bytes + 8));
}

void ScreenDeflate::alignToByte()
{
    ensureRoom(8);
    while (m_bitCount > 0) {
        m_out[m_used++] = uchar(m_bits);
        m_bits >>= 8;
        m_bitCount = std::max(m_bitCount - 8, 0);
    }
    m_bits = 0;
}

void ScreenDeflate::flushBlock(bool final)
{
    const Codes &c = codes();
    ++m_litFreq[256]; // the end of the block
    atLeastTwo(m_litFreq, 286);
    atLeastTwo(m_distFreq, 30);
    quint8 lengths[286 + 30];
    quint8 *const litLengths = lengths, *distLengths = lengths + 286;
    codeLengths(m_litFreq, 286, 15, litLengths);
    codeLengths(m_distFreq, 30, 15, distLengths);
    int literals = 286, distances = 30;
    while (literals > 257 && !litLengths[literals - 1])
        --literals;
    while (distances > 1 && !distLengths[distances - 1])
        --distances;
    // Both lists of lengths as one, runs shortened: 16 repeats the last
    // length 3-6 times, 17 and 18 give 3-10 and 11-138 zeros.
    quint8 all[286 + 30];
    std::memcpy(all, litLengths, size_t(literals));
    std::memcpy(all + literals, distLengths, size_t(distances));
    const int total = literals + distances;
    struct Run {
        quint8 symbol, extra, bits;
    };
    Run runs[286 + 30];
    int runCount = 0;
    quint32 lengthFreq[19] = {};
    for (int i = 0; i < total;) {
        const quint8 length = all[i];
        int same = 1;
        while (i + same < total && all[i + same] == length)
            ++same;
        int left = same;
        if (length == 0) {
            while (left >= 11) {
                const int n = std::min(left, 138);
                runs[runCount++] = {18, quint8(n - 11), 7};
                left -= n;
            }
            if (left >= 3) {
                runs[runCount++] = {17, quint8(left - 3), 3};
                left = 0;
            }
        } else {
            runs[runCount++] = {length, 0, 0};
            --left;
            while (left >= 3) {
                const int n = std::min(left, 6);
                runs[runCount++] = {16, quint8(n - 3), 2};
                left -= n;
            }
        }
        while (left-- > 0)
            runs[runCount++] = {length, 0, 0};
        i += same;
    }
    for (int i = 0; i < runCount; ++i)
        ++lengthFreq[runs[i].symbol];
    atLeastTwo(lengthFreq, 19);
    quint8 lengthLengths[19];
    codeLengths(lengthFreq, 19, 7, lengthLengths);
    quint16 lengthCodes[19] = {}, litCodes[286] = {}, distCodes[30] = {};
    canonicalCodes(lengthLengths, 19, lengthCodes);
    canonicalCodes(litLengths, 286, litCodes);
    canonicalCodes(distLengths, 30, distCodes);
    static const quint8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int orderCount = 19;
    while (orderCount > 4 && !lengthLengths[order[orderCount - 1]])
        --orderCount;

    // At most 48 bits a token, and the header.
    ensureRoom(m_tokens.size() * 6 + 1024);
    putBits(final ? 1 : 0, 1);
    putBits(2, 2); // Huffman codes of the block's own
    putBits(quint64(literals - 257), 5);
    putBits(quint64(distances - 1), 5);
    putBits(quint64(orderCount - 4), 4);
    for (int i = 0; i < orderCount; ++i)
        putBits(lengthLengths[order[i]], 3);
    for (int i = 0; i < runCount; ++i) {
        putBits(lengthCodes[runs[i].symbol], lengthLengths[runs[i].symbol]);
        if (runs[i].bits)
            putBits(runs[i].extra, runs[i].bits);
    }
    for (const quint32 token : m_tokens) {
        if (!(token & Match)) {
            putBits(litCodes[token], litLengths[token]);
            continue;
        }
        const int length = int(token & 0xFF) + 3;
        const int distance = int(token >> 8 & 0x7FFF) + 1;
        const int ls = c.lengthSymbol[length - 3];
        putBits(litCodes[257 + ls], litLengths[257 + ls]);
        if (c.lengthExtra[ls])
            putBits(quint64(length - c.lengthBase[ls]), c.lengthExtra[ls]);
        const int ds = c.distanceCode(distance);
        putBits(distCodes[ds], distLengths[ds]);
        if (c.distanceExtra[ds])
            putBits(quint64(distance - c.distanceBase[ds]), c.distanceExtra[ds]);
    }
    putBits(litCodes[256], litLengths[256]);
    m_tokens.clear();
    std::fill(std::begin(m_litFreq), std::end(m_litFreq), 0u);
    std::fill(std::begin(m_distFreq), std::end(m_distFreq), 0u);
}
