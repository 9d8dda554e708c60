// Saving a 4K screenshot as BMP: against Qt's own BMP writer on the same
// picture and folder, and against copying the file's bytes in memory. New
// files, overwriting (which replaces the file) and overwriting a file with a
// second name (which is written in place) are measured apart, both sides
// under the same condition: overwriting adds the same fixed cost to both,
// freeing the old file's cached pages and blocks.
// Saving a 4K screenshot as PNG: time and size against the plain way with the
// same compressor, zlib at its fastest level on one thread, written into a new
// file of the same folder, on a picture of what screens show (text, windows,
// gradients).
#include "BenchTable.h"
#include "Screenshot.h"
#include "files/PictureFile.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>

#include <QFile>
#include <QtEndian>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Gradients with noise, so that no side profits from uniform pixels.
QImage screenshot()
{
    QImage image(3840, 2160, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            line[x] = qRgb((x / 15 + (seed >> 29)) & 255, (y / 8) & 255, ((x ^ y) + (seed >> 28)) & 255);
        }
    }
    return image;
}

double millis(const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return double(clock.nsecsElapsed()) / 1e6;
}

// Each run starts from written-back pages, so that one side's dirty pages do
// not slow the other down.
double timed(const QString &file, bool fresh, const std::function<void()> &work)
{
    if (fresh)
        QFile::remove(file);
    ::sync();
    return millis(work);
}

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

// An RGB PNG of a 32-bit picture, every row unfiltered, in one zlib stream at
// level 1 on this thread, written to a new file.
bool saveZlibPng(const QImage &image, const QString &file)
{
    const int width = image.width(), height = image.height();
    const qsizetype rowBytes = 1 + 3 * qsizetype(width);
    QByteArray rows(rowBytes * height, Qt::Uninitialized);
    for (int y = 0; y < height; ++y) {
        char *out = rows.data() + y * rowBytes;
        *out++ = 0;
        const auto *in = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            *out++ = char(qRed(in[x]));
            *out++ = char(qGreen(in[x]));
            *out++ = char(qBlue(in[x]));
        }
    }
    uLongf size = compressBound(uLong(rows.size()));
    QByteArray deflated(qsizetype(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef *>(deflated.data()), &size, reinterpret_cast<const Bytef *>(rows.constData()),
                  uLong(rows.size()), 1) != Z_OK)
        return false;
    deflated.truncate(qsizetype(size));
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header(13, 0);
    qToBigEndian(quint32(width), header.data());
    qToBigEndian(quint32(height), header.data() + 4);
    header[8] = 8;
    header[9] = 2;
    putChunk(png, "IHDR", header);
    putChunk(png, "IDAT", deflated);
    putChunk(png, "IEND", {});
    QFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(png) == png.size();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen"); // fonts for the screenshot, no screen needed
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(7, std::atoi(argv[1])) : 9;
    QDir folder(QCoreApplication::applicationDirPath() + QStringLiteral("/../bench-save"));
    folder.mkpath(QStringLiteral("."));
    const QString ours = folder.filePath(QStringLiteral("ours.bmp"));
    const QString qts = folder.filePath(QStringLiteral("qt.bmp"));

    TBitmap bitmap;
    bitmap.setImage(screenshot());
    const QImage &image = bitmap.Image();
    const QByteArray bytes = EncodeBmp(bitmap.Image());
    if (!image.save(qts, "BMP")) {
        std::fprintf(stderr, "Qt cannot write %s\n", qPrintable(qts));
        return 1;
    }

    for (bool fresh : {true, false}) {
        std::vector<double> a, b;
        SaveBitmapToFile(bitmap, ours); // warm-up, and a file to overwrite
        image.save(qts, "BMP");
        for (int i = 0; i < runs; ++i) {
            a.push_back(timed(ours, fresh, [&] { SaveBitmapToFile(bitmap, ours); }));
            b.push_back(timed(qts, fresh, [&] { image.save(qts, "BMP"); }));
        }
        printRow(fresh ? "save 3840x2160 RGB32 BMP, new file" : "save 3840x2160 RGB32 BMP, overwriting",
                 median(a), "QImage::save BMP, same folder", median(b), "ms", 0.5);
    }

    // A file with a second name is written in place, not replaced.
    const QString second = folder.filePath(QStringLiteral("zweiter-name.bmp"));
    QFile::remove(second);
    if (::link(QFile::encodeName(ours).constData(), QFile::encodeName(second).constData()) != 0) {
        std::fprintf(stderr, "cannot link %s\n", qPrintable(second));
        return 1;
    }
    {
        std::vector<double> a, b;
        for (int i = 0; i < runs; ++i) {
            a.push_back(timed(ours, false, [&] { SaveBitmapToFile(bitmap, ours); }));
            b.push_back(timed(qts, false, [&] { image.save(qts, "BMP"); }));
        }
        struct stat st {};
        if (::stat(QFile::encodeName(ours).constData(), &st) != 0 || st.st_nlink != 2) {
            std::fprintf(stderr, "the save did not keep the second name\n");
            return 1;
        }
        printRow("save 3840x2160 RGB32 BMP, in place (2 links)", median(a), "QImage::save BMP, same folder", median(b),
                 "ms", 0.5);
    }
    QFile::remove(second);

    // The least any save must do: get the bytes into memory the kernel owns.
    std::unique_ptr<char[]> target(new char[size_t(bytes.size())]);
    std::memset(target.get(), 1, size_t(bytes.size()));
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
        a.push_back(timed(ours, true, [&] { SaveBitmapToFile(bitmap, ours); }));
        b.push_back(millis([&] { std::memcpy(target.get(), bytes.constData(), size_t(bytes.size())); }));
    }
    printRow("save 3840x2160 RGB32 BMP, new file", median(a), "memcpy of the file's 33 MB", median(b), "ms", 3.0);

    QFile::remove(ours);
    QFile::remove(qts);

    // PNG, both sides into new files of the same folder.
    {
        const QString oursPng = folder.filePath(QStringLiteral("ours.png"));
        const QString zlibPng = folder.filePath(QStringLiteral("zlib.png"));
        TBitmap desktop;
        desktop.setImage(bench::DesktopScreenshot(3840, 2160));
        if (desktop.Image().format() != QImage::Format_RGB32 || !saveZlibPng(desktop.Image(), zlibPng)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(zlibPng));
            return 1;
        }
        std::vector<double> a, b;
        for (int i = 0; i < runs; ++i) {
            a.push_back(timed(oursPng, true, [&] { SaveBitmapToFile(desktop, oursPng); }));
            b.push_back(timed(zlibPng, true, [&] { saveZlibPng(desktop.Image(), zlibPng); }));
        }
        printRow("save 3840x2160 desktop PNG, new file", median(a), "zlib level 1, one thread", median(b), "ms", 0.5);
        printRow("size of that PNG file", double(QFileInfo(oursPng).size()) / 1024, "zlib level 1, one thread",
                 double(QFileInfo(zlibPng).size()) / 1024, "KB", 1.05);
        QFile::remove(oursPng);
        QFile::remove(zlibPng);
    }
    QDir().rmdir(folder.path());
    return 0;
}
