/*
 * Paints a synthetic picture that repeats for a given size and set of fonts, so that figures taken
 * on it can be compared from run to run. Only the backdrop follows the requested size. Windows,
 * text and the coloured panel sit at fixed coordinates that fit within 3840x2160, and a smaller
 * picture cuts them off.
 */
#pragma once
// A 4K screenshot as screens show it: desktop, windows, lines of text, icons
// and a gradient. Painting text needs a QGuiApplication.
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>
#include <QStringList>

namespace bench {

// Desktop, windows, lines of text, icons and a gradient: what a screen shows.
inline QImage DesktopScreenshot(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient desktop(0, 0, 0, height);
    desktop.setColorAt(0, QColor(40, 70, 120));
    desktop.setColorAt(1, QColor(10, 20, 40));
    // A new QImage holds undefined pixels; this fill covers them all before anything else is
    // drawn.
    p.fillRect(image.rect(), desktop);
    // The fixed seed gives the same words in the same order on each call.
    QRandomGenerator random(7);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    p.setFont(font);
    const QStringList words = QStringLiteral("Datei Bearbeiten Ansicht Bild Zwischenablage Vorschau Fenster "
                                             "speichern öffnen Größe verändern ursprüngliches Markierung Timer "
                                             "void int return const QImage width height 3840 2160 0x1F")
                                  .split(QLatin1Char(' '));
    const QList<QRect> windows{{60, 40, 1800, 1300}, {1500, 300, 2200, 1600}, {200, 1200, 1400, 900}};
    for (const QRect &w : windows) {
        p.fillRect(w, QColor(246, 245, 244));
        p.fillRect(QRect(w.left(), w.top(), w.width(), 30), QColor(53, 132, 228));
        p.setPen(Qt::white);
        p.drawText(w.left() + 10, w.top() + 20, QStringLiteral("Fenster – Dokument.txt"));
        for (int i = 0; i < 8; ++i) // tool bar icons
            p.fillRect(w.left() + 10 + i * 36, w.top() + 40, 28, 28, QColor::fromHsv(i * 45, 160, 200));
        p.setPen(QColor(30, 30, 30));
        // y is the text baseline: the first window spans rows 40 to 1339, so its lines sit at 140,
        // 158 and so on, below 1319.
        for (int y = w.top() + 100; y < w.bottom() - 20; y += 18) {
            QString line;
            // bounded(14) yields 0 to 13, so a line has 3 to 16 words.
            const int n = 3 + int(random.bounded(14));
            for (int k = 0; k < n; ++k)
                line += words[int(random.bounded(int(words.size())))] + QLatin1Char(' ');
            p.drawText(w.left() + 20, y, line);
        }
    }
    QLinearGradient photo(0, 0, 900, 500);
    photo.setColorAt(0, QColor(250, 180, 60));
    photo.setColorAt(0.5, QColor(200, 60, 90));
    photo.setColorAt(1, QColor(30, 90, 160));
    p.fillRect(QRect(2600, 1650, 900, 500), photo);
    return image;
}

} // namespace bench
