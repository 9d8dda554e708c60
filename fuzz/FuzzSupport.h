#pragma once
// What every fuzzer shares: a finding is an abort with the reason, the checks
// that a picture is sound and the same as another, written apart from the
// code they check, and a quiet, X-less start.
#include "clipboard/ClipboardWire.h"
#include "bitmap/TBitmap.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The fuzzers keep bitmaps this small, so that every input runs quickly and a
// picture that grows past the limit is seen at once.
inline constexpr qint64 FuzzMaxBytes = qint64(4) << 20;

#define FUZZ_CHECK(condition, ...)                                                                    \
    do {                                                                                              \
        if (!(condition)) {                                                                           \
            std::fprintf(stderr, "FINDING: %s (%s:%d): ", #condition, __FILE__, __LINE__);            \
            std::fprintf(stderr, __VA_ARGS__);                                                        \
            std::fprintf(stderr, "\n");                                                               \
            std::abort();                                                                             \
        }                                                                                             \
    } while (false)

namespace fuzz {

// No X display (nothing may reach one), no Qt chatter, bitmaps within the
// limit; and libFuzzer's own limit on one allocation unless the caller set one,
// so that a picture allocated past our limits is a finding.
inline void Start(int *argc, char ***argv)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_LOGGING_RULES", "*=false", 1);
    TBitmap::SetMaxBytes(FuzzMaxBytes);
    bool limited = false;
    for (int i = 1; i < *argc; ++i)
        limited |= std::strncmp((*argv)[i], "-malloc_limit_mb=", 17) == 0;
    if (!limited) {
        static std::vector<char *> args((*argv), (*argv) + *argc);
        static char limit[] = "-malloc_limit_mb=32";
        args.insert(args.begin() + 1, limit);
        args.push_back(nullptr);
        *argc = int(args.size()) - 1;
        *argv = args.data();
    }
}

inline bool isBitmapFormat(QImage::Format f)
{
    return f == QImage::Format_RGB32 || f == QImage::Format_RGB30 || f == QImage::Format_BGR888
           || f == QImage::Format_RGB16 || f == QImage::Format_RGB555 || f == QImage::Format_Indexed8;
}

inline int depthOf(QImage::Format f)
{
    switch (f) {
    case QImage::Format_RGB32:
    case QImage::Format_RGB30:
        return 32;
    case QImage::Format_BGR888:
        return 24;
    case QImage::Format_Indexed8:
        return 8;
    default:
        return 16;
    }
}

// A picture that a bitmap may hold and every part of the program may draw,
// save and copy: a size, a bitmap format, rows long enough, within our limit,
// and for 8 bits a palette of 1 to 256 entries that every index lies inside.
inline void CheckConsistent(const QImage &image)
{
    FUZZ_CHECK(!image.isNull(), "null picture");
    FUZZ_CHECK(image.width() > 0 && image.height() > 0, "size %dx%d", image.width(), image.height());
    FUZZ_CHECK(isBitmapFormat(image.format()), "format %d", int(image.format()));
    FUZZ_CHECK(image.depth() == depthOf(image.format()), "depth %d", image.depth());
    FUZZ_CHECK(image.bytesPerLine() >= qsizetype(image.width()) * image.depth() / 8, "rows of %lld bytes",
               qint64(image.bytesPerLine()));
    FUZZ_CHECK(qint64(image.bytesPerLine()) * image.height() <= TBitmap::MaxBytes(), "%lld bytes",
               qint64(image.bytesPerLine()) * image.height());
    if (image.format() != QImage::Format_Indexed8) {
        FUZZ_CHECK(image.colorCount() == 0, "a palette of %d without palette format", int(image.colorCount()));
        return;
    }
    const int colours = int(image.colorCount());
    FUZZ_CHECK(colours >= 1 && colours <= 256, "a palette of %d", colours);
    for (int y = 0; y < image.height(); ++y) {
        const uchar *line = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x)
            FUZZ_CHECK(line[x] < colours, "index %d at %d,%d past a palette of %d", line[x], x, y, colours);
    }
}

// Same size, format, palette and pixels; the fourth byte of a 32-bit pixel
// and of a palette entry, the top two bits of a 10-bit pixel and the top bit of
// a 5-5-5 pixel carry nothing.
inline bool SamePicture(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.format() != b.format() || a.colorCount() != b.colorCount())
        return false;
    for (int i = 0; i < a.colorCount(); ++i)
        if ((a.color(i) ^ b.color(i)) & 0xFFFFFF)
            return false;
    const int width = a.width();
    for (int y = 0; y < a.height(); ++y) {
        const uchar *p = a.constScanLine(y), *q = b.constScanLine(y);
        switch (a.format()) {
        case QImage::Format_RGB32:
        case QImage::Format_RGB30: {
            const quint32 colour = a.format() == QImage::Format_RGB30 ? 0x3FFFFFFF : 0xFFFFFF;
            for (int x = 0; x < width; ++x)
                if ((reinterpret_cast<const quint32 *>(p)[x] ^ reinterpret_cast<const quint32 *>(q)[x]) & colour)
                    return false;
            break;
        }
        case QImage::Format_RGB555:
            for (int x = 0; x < width; ++x)
                if ((reinterpret_cast<const quint16 *>(p)[x] ^ reinterpret_cast<const quint16 *>(q)[x]) & 0x7FFF)
                    return false;
            break;
        default:
            if (std::memcmp(p, q, size_t(width) * size_t(a.depth() / 8)) != 0)
                return false;
            break;
        }
    }
    return true;
}

// A 10-bit picture at 8 bits a channel (the high ones), in RGB32.
inline QImage Narrowed(const QImage &ten)
{
    QImage eight(ten.size(), QImage::Format_RGB32);
    for (int y = 0; y < ten.height(); ++y) {
        const auto *in = reinterpret_cast<const quint32 *>(ten.constScanLine(y));
        auto *out = reinterpret_cast<QRgb *>(eight.scanLine(y));
        for (int x = 0; x < ten.width(); ++x)
            out[x] = qRgb(int(in[x] >> 22 & 255), int(in[x] >> 12 & 255), int(in[x] >> 2 & 255));
    }
    return eight;
}

// The picture in our exact form, as the program hands it to the helper.
inline QByteArray ExactForm(const QImage &image)
{
    QByteArray form = wire::Header(image);
    const qsizetype rowBytes = wire::BytesPerLine(image.width(), image.format());
    for (int y = 0; y < image.height(); ++y)
        form.append(reinterpret_cast<const char *>(image.constScanLine(y)), rowBytes);
    return form;
}

} // namespace fuzz
