// A full-screen capture into a new bitmap (released after each run, as the
// program does), against a memcpy of the same number of bytes and against
// QScreen::grabWindow, alternately on the same X server.
#include "BenchTable.h"
#include "Unit1.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Our pixels equal Qt's, apart from the unused top byte.
bool sameAsQt(const QImage &ours, const QImage &qt)
{
    const QImage theirs = qt.convertToFormat(QImage::Format_RGB32);
    if (ours.format() != QImage::Format_RGB32 || ours.size() != theirs.size())
        return false;
    for (int y = 0; y < ours.height(); ++y)
        for (int x = 0; x < ours.width(); ++x)
            if ((ours.pixel(x, y) ^ theirs.pixel(x, y)) & 0xFFFFFF)
                return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    const int width = screen->geometry().width(), height = screen->geometry().height();
    const int runs = argc > 1 ? std::max(15, std::atoi(argv[1])) : 31;

    TBitmap probe;
    if (CaptureScreenRect(0, 0, width, height, probe)) {
        std::fprintf(stderr, "capture failed\n");
        return 1;
    }
    const size_t bytes = size_t(probe.Image().sizeInBytes());
    if (!sameAsQt(probe.Image(), screen->grabWindow(0).toImage()))
        std::fprintf(stderr, "warning: the capture differs from QScreen::grabWindow\n");
    probe = TBitmap();

    std::vector<char> from(bytes, 1), to(bytes, 2);
    volatile char sink = 0;
    std::vector<double> ours, copy, qt;
    for (int run = -2; run < runs; ++run) { // two runs to warm up
        const double a = timeMs([&] {
            TBitmap bitmap;
            CaptureScreenRect(0, 0, width, height, bitmap);
        });
        const double b = timeMs([&] {
            std::memcpy(to.data(), from.data(), bytes);
            sink = sink + to[bytes / 2];
        });
        const double c = timeMs([&] { QPixmap pixmap = screen->grabWindow(0); });
        if (run >= 0) {
            ours.push_back(a);
            copy.push_back(b);
            qt.push_back(c);
        }
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x"
                             + std::to_string(screen->depth());
    char yardstick[64];
    std::snprintf(yardstick, sizeof yardstick, "memcpy of the same %.1f MB", double(bytes) / 1e6);
    printRow("full-screen capture " + size, median(ours), yardstick, median(copy), "ms", 1.3);
    printRow("full-screen capture " + size, median(ours), "QScreen::grabWindow(0)", median(qt), "ms", 0, 4);
    return 0;
}
