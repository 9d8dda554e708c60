// Stretching a 4K picture to 50 % and 200 % with our AND-merging copy, against
// Qt's own unsmoothed scaling of the same picture to the same size. Both sides
// allocate their result inside the timed region (scaled() cannot do otherwise).
#include "BenchTable.h"
#include "bitmap/Stretch.h"

#include <QElapsedTimer>
#include <QImage>
#include <QRandomGenerator>
#include <cstdlib>

namespace {

// Gradients, blocks of flat colour and noise, so no row is like the next.
QImage picture(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    QRandomGenerator random(42);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const bool flat = ((x / 97) + (y / 61)) % 3 == 0;
            line[x] = flat ? qRgb((x / 97) * 37, (y / 61) * 53, 128)
                           : qRgb(x * 255 / w, y * 255 / h, int(random.bounded(256)));
        }
    }
    return img;
}

double ms(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// Median milliseconds of ours and of the yardstick, run alternately.
std::pair<double, double> measure(const QImage &src, int w, int h, int runs)
{
    std::vector<double> ours, theirs;
    qint64 sink = 0;
    for (int i = -1; i < runs; ++i) { // the first round warms up
        QElapsedTimer t;
        t.start();
        QImage a(w, h, QImage::Format_RGB32);
        StretchAnd(src, a);
        const double oursMs = ms(t);
        t.restart();
        const QImage b = src.scaled(w, h, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        const double theirsMs = ms(t);
        sink += a.pixel(w / 3, h / 3) + b.pixel(w / 3, h / 3);
        if (i >= 0) {
            ours.push_back(oursMs);
            theirs.push_back(theirsMs);
        }
    }
    if (sink == 42)
        std::printf(" ");
    return {median(ours), median(theirs)};
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(7, std::atoi(argv[1])) : 11;
    const QImage src = picture(3840, 2160);
    const auto half = measure(src, 1920, 1080, runs);
    printRow("stretch 3840x2160 RGB32 to 50 % (AND merge)", half.first, "QImage::scaled, fast, to 50 %", half.second,
             "ms", 1.5);
    const auto twice = measure(src, 7680, 4320, runs);
    printRow("stretch 3840x2160 RGB32 to 200 %", twice.first, "QImage::scaled, fast, to 200 %", twice.second, "ms",
             1.5);
    return 0;
}
