#pragma once
// Deflate (RFC 1951) made for pictures of screens, quick rather than small:
// greedy matches found through a hash of four bytes and against the same place
// one row up, and Huffman codes made for each block. Flat areas, repeated rows
// and repeated glyphs are what a screen is made of; a general compressor
// spends most of its time looking for matches that such pictures rarely have.
#include <QtEndian>
#include <QtGlobal>

#include <cstring>
#include <memory>
#include <vector>

// Up to 4 GiB of data a stream (places are counted in 32 bits).
class ScreenDeflate {
public:
    // rowBytes: the distance of the same place one row up in the data.
    explicit ScreenDeflate(qsizetype rowBytes);
    ~ScreenDeflate();
    ScreenDeflate(const ScreenDeflate &) = delete;
    ScreenDeflate &operator=(const ScreenDeflate &) = delete;

    // Room for n more bytes of data, to be filled and then committed; the
    // pointer is good until the next call.
    uchar *reserve(qsizetype n);
    // The n bytes are there: compresses what it can of the data so far.
    void commit(qsizetype n);
    // Compresses the rest. The last block is the stream's last when final;
    // otherwise an empty stored block follows it, so that the output ends on a
    // byte boundary and another stream's blocks can follow (as parallel gzip
    // joins them).
    void finish(bool final);

    // The compressed bytes so far.
    const std::vector<uchar> &output() const { return m_out; }

private:
    void compress(qint64 limit);
    void flushBlock(bool final);
    void putBits(quint64 bits, int count)
    {
        m_bits |= bits << m_bitCount;
        m_bitCount += count;
        if (m_bitCount >= 32) {
            const quint32 word = qToLittleEndian(quint32(m_bits));
            std::memcpy(m_out.data() + m_used, &word, 4);
            m_used += 4;
            m_bits >>= 32;
            m_bitCount -= 32;
        }
    }
    void ensureRoom(size_t bytes);
    void alignToByte();

    const qsizetype m_rowBytes;
    std::vector<uchar> m_window; // the data from m_base on
    qint64 m_base = 0;           // where the window starts in the data
    qsizetype m_filled = 0;      // bytes in the window
    qint64 m_pos = 0;            // the first byte not yet compressed
    std::unique_ptr<quint32[]> m_head; // the last place of each hash, plus 1
    std::vector<quint32> m_tokens;
    quint32 m_litFreq[286] = {};
    quint32 m_distFreq[30] = {};
    std::vector<uchar> m_out;
    size_t m_used = 0;
    quint64 m_bits = 0;
    int m_bitCount = 0;
};
