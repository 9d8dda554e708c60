#include "TitleReading.h"
#include "Processes.h"
#include "XServer.h"

#include <QTemporaryDir>
#include <functional>

namespace kt {

namespace {

QString ocrLine(const QImage &page)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("line.png"));
    qputenv("OMP_THREAD_LIMIT", "1"); // one line needs no more, on a machine that runs tests side by side
    if (!page.save(file))
        return QString();
    return run(QStringLiteral("tesseract"), {file, QStringLiteral("stdout"), QStringLiteral("--psm"), QStringLiteral("7"),
                                             QStringLiteral("-l"), QStringLiteral("deu")})
        .simplified();
}

} // namespace

QString readLine(const QImage &picture)
{
    if (picture.isNull() || picture.width() < 2 || picture.height() < 2)
        return QString();
    // OCR reads letters of some 40 pixels best, with a margin around them.
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8)
                            .scaled(picture.size() * 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int histogram[256] = {};
    for (int y = 0; y < gray.height(); ++y) {
        const uchar *row = gray.constScanLine(y);
        for (int x = 0; x < gray.width(); ++x)
            ++histogram[row[x]];
    }
    int low = 0, high = 255, background = 0;
    while (low < 255 && !histogram[low])
        ++low;
    while (high > 0 && !histogram[high])
        --high;
    for (int seen = 0; background < 255 && (seen += histogram[background]) < gray.width() * gray.height() / 2;)
        ++background;
    // Title bars draw their text dark on light, light on dark, or light with
    // a dark rim on light: each has a way of its own to come out dark on white.
    const std::function<uchar(int)> ways[] = {
        [&](int v) { // as drawn, its contrast stretched, dark on light
            const int s = high > low ? (v - low) * 255 / (high - low) : v;
            return uchar(background < 128 ? 255 - s : s);
        },
        // what is darker than the bar, or lighter: thresholds a little and
        // well apart from it, for the antialiased edges of its letters
        [&](int v) { return uchar(v < background - 40 ? 0 : 255); },
        [&](int v) { return uchar(v < background - 90 ? 0 : 255); },
        [&](int v) { return uchar(v > background + 6 ? 0 : 255); },
        [&](int v) { return uchar(v > background + 15 ? 0 : 255); },
    };
    QStringList readings;
    for (const auto &way : ways) {
        QImage page(gray.size() + QSize(40, 40), QImage::Format_Grayscale8);
        page.fill(255);
        for (int y = 0; y < gray.height(); ++y) {
            const uchar *from = gray.constScanLine(y);
            uchar *to = page.scanLine(y + 20) + 20;
            for (int x = 0; x < gray.width(); ++x)
                to[x] = way(from[x]);
        }
        const QString read = ocrLine(page);
        if (!read.isEmpty() && !readings.contains(read))
            readings << read;
    }
    return readings.join(QLatin1String(" / "));
}

QString xTitleShown(xcb_window_t client)
{
    // Without the frame's edges, whose lines the OCR takes for a page of its own.
    return readLine(xGrabRoot(xTitleBar(client).adjusted(2, 2, -2, -2)));
}

bool readsWhole(const QString &shown, const QString &title)
{
    const auto words = [](const QString &text) {
        QString letters = text.normalized(QString::NormalizationForm_D).toLower();
        letters.removeIf([](QChar c) { return c.category() == QChar::Mark_NonSpacing; });
        QStringList list = letters.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // what the OCR makes of the frame beside a word, or of a speck in it
        for (QString &word : list)
            word.removeIf([](QChar c) { return !c.isLetterOrNumber(); });
        list.removeAll(QString());
        return list;
    };
    const auto alike = [](QString read, const QString &word) {
        // one letter more at its end: the OCR's reading of the edge of a button beside it
        if (read.size() == word.size() + 1)
            read.chop(1);
        if (read.size() != word.size() || read.front() != word.front() || read.back() != word.back())
            return false;
        int misread = 0;
        for (qsizetype i = 1; i + 1 < word.size(); ++i)
            misread += read[i] != word[i];
        return misread <= 1;
    };
    const QStringList read = words(shown), wanted = words(title);
    for (qsizetype start = 0; start + wanted.size() <= read.size(); ++start) {
        qsizetype i = 0;
        while (i < wanted.size() && alike(read[start + i], wanted[i]))
            ++i;
        if (i == wanted.size())
            return true;
    }
    return false;
}

} // namespace kt
